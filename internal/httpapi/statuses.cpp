/*
 * Turns the error of a stored file that could not be served into an HTTP status: UserFileStatus
 * looks it up in a fixed table of known errors and answers 500 for the rest.
 */
#include "internal/httpapi/statuses.h"

#include "internal/fileserver/fileserver.h"
#include "internal/platform/syserror.h"

namespace internal::httpapi {

namespace {

const ErrorStatus kUserFileStatuses[] = {
    {&platform::ErrNotExist, httpx::Code::kNotFound},
    {&fileserver::ErrNotRegular, httpx::Code::kNotFound},
    {&platform::ErrPermission, httpx::Code::kForbidden},
    {&fileserver::ErrOutside, httpx::Code::kForbidden},
    {&fileserver::ErrLink, httpx::Code::kForbidden},
};

}  // namespace

httpx::Code UserFileStatus(const kit::Error& err) {
  return Lookup(err, kUserFileStatuses, httpx::Code::kInternalServerError);
}

}  // namespace internal::httpapi
