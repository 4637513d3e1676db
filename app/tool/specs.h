// The specs that the tools of a kind share (their schemas above all), made
// ahead of the registrations: the app tools and the built-in tools that need
// no service to be made. Each spec is made once whichever thread asks first,
// so this may run on a side thread beside the registrations.
#pragma once

namespace app::tool {

void MakeToolSpecs();

}  // namespace app::tool
