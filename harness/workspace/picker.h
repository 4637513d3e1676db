// The desktop's native pickers with which the user chooses a folder or
// files for a workspace. Each call runs zenity (argv, no shell) and blocks
// its caller until the dialog closes, however long that takes; calls are
// independent and may run at the same time from any thread.
#pragma once

#include <string>
#include <vector>

#include "kit/error.h"

namespace harness::workspace {

// Returned, as this very value, by both pickers when the user chose nothing.
extern const kit::Error ErrPickCancelled;  // "folder pick cancelled"

// Whether a picker can open here: a graphical display is set and zenity is
// installed. Without one the pickers fail, and the UI offers its path field
// instead of the button.
bool PickerAvailable();

// The absolute path of the folder the user chose.
kit::Result<std::string> PickDirectory();

// The absolute paths of the files the user chose, in the dialog's order.
kit::Result<std::vector<std::string>> PickFiles();

}  // namespace harness::workspace
