// The leads export: every lead a filter selects, in the listing's order,
// as the nine text columns of the workbook.
#include "app/customerfind/service.h"
#include "app/customerfind/xlsx.h"

namespace app::customerfind {

kit::Result<std::string> Service::Export(const kit::Context& ctx, const CustomerFindFilter& filter) {
  auto leads = repo_->ListLeads(ctx, filter);
  if (!leads) return kit::Fail(leads.error());
  const Row header = {"平台", "用户ID", "昵称", "地区", "评论原文", "来源作品", "作品链接", "评论时间", "发现时间"};
  std::vector<Row> rows;
  rows.reserve(leads->size());
  for (auto& l : *leads) {
    rows.push_back({std::move(l.Platform), std::move(l.UserID), std::move(l.Nickname), std::move(l.Region),
                    std::move(l.CommentText), std::move(l.WorkTitle), std::move(l.WorkURL),
                    formatExportTime(l.CommentAt), formatExportTime(l.FoundAt)});
  }
  leads->clear();
  return writeXLSX(header, rows);
}

}  // namespace app::customerfind
