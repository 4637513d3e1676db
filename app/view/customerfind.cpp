/*
 * Copies stored customer-finding records field by field into JSON objects for the routes, passing
 * times through OptionalTime and two fields through customerfind helpers. The objects sort their
 * keys, so the order of the assignments does not show in the output.
 */
#include "app/view/customerfind.h"

#include "app/customerfind/links.h"
#include "app/customerfind/messages.h"
#include "app/view/times.h"

namespace app::view {

kit::JSON CustomerFindTask(const store::CustomerFindTask& t) {
  kit::JSON v = kit::JSON::object();
  v["id"] = t.ID;
  v["mode"] = t.Mode;
  v["keyword"] = t.Keyword;
  v["customer_demand"] = t.CustomerDemand;
  v["links"] = t.LinksJSON;
  v["platforms"] = t.Platforms;
  v["target_count"] = t.TargetCount;
  v["target_region"] = t.TargetRegion;
  v["demand_insight"] = t.DemandInsight;
  v["keyword_expand"] = t.KeywordExpand;
  v["max_works_per_keyword"] = t.MaxWorksPerKeyword;
  v["max_comments_per_work"] = t.MaxCommentsPerWork;
  v["min_work_comment_count"] = t.MinWorkCommentCount;
  v["status"] = t.Status;
  v["keywords"] = t.Keywords;
  v["found_count"] = t.FoundCount;
  // The stored error text is not assigned directly; a new member drawn from it needs the same
  // conversion.
  v["error"] = customerfind::PublicMessageFromText(t.Error);
  v["created_at"] = OptionalTime(t.CreatedAt);
  v["updated_at"] = OptionalTime(t.UpdatedAt);
  return v;
}

kit::JSON CustomerFindLead(const store::CustomerFindLead& l) {
  kit::JSON v = kit::JSON::object();
  v["id"] = l.ID;
  v["task_id"] = l.TaskID;
  v["platform"] = l.Platform;
  v["user_id"] = l.UserID;
  // The stored link is only one input, beside platform and user id, whereas work_url below is
  // passed on as stored.
  v["user_url"] = customerfind::ResolveUserProfileURL(l.Platform, l.UserID, l.UserURL);
  v["nickname"] = l.Nickname;
  v["region"] = l.Region;
  v["comment_text"] = l.CommentText;
  v["comment_at"] = OptionalTime(l.CommentAt);
  v["work_id"] = l.WorkID;
  v["work_title"] = l.WorkTitle;
  v["work_url"] = l.WorkURL;
  v["found_at"] = OptionalTime(l.FoundAt);
  return v;
}

}  // namespace app::view
