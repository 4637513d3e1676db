// The leads export: every lead a filter selects, in the listing's order,
// as the nine text columns of the workbook.
#include "app/customerfind/service.h"
#include "app/customerfind/xlsx.h"

namespace app::customerfind {

kit::Result<std::string> Service::Export(const kit::Context& ctx, const CustomerFindFilter& filter) {
  auto leads = repo_->ListLeads(ctx, filter);
  if (!leads) return kit::Fail(leads.error());
  const Row header = {"平台", "用户ID", "昵称", "地区", "评论原文", "来源作品", "作品链接", "评论时间", "发现时间"};
  // Each lead becomes its row as the sheet is compressed, and lets go of
  // its texts then: the sheet is never whole in memory.
  size_t next = 0;
  return writeXLSXFrom(header, [&](Row& cells) {
    if (next == leads->size()) return false;
    CustomerFindLead l = std::move((*leads)[next++]);
    cells = {std::move(l.Platform),    std::move(l.UserID),    std::move(l.Nickname),
             std::move(l.Region),      std::move(l.CommentText), std::move(l.WorkTitle),
             std::move(l.WorkURL),     formatExportTime(l.CommentAt), formatExportTime(l.FoundAt)};
    return true;
  });
}

}  // namespace app::customerfind
