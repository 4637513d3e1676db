/*
 * Gives the Gateway interface its virtual destructor in one translation unit.
 */
#include "internal/shopapi/gateway.h"

namespace internal::shopapi {

Gateway::~Gateway() = default;

}  // namespace internal::shopapi
