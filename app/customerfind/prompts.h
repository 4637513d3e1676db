// What customer finding asks the text model, beside the search-phrase
// prompt of planning.h: the instructions of the demand-insight calls, and
// the history titles of the three calls, by which a person (and a test)
// tells them apart. Constants only.
#pragma once

#include <string_view>

namespace app::customerfind {

// The instructions that turn a customer demand into a guide for the
// comment filter.
inline constexpr std::string_view kInsightHintPrompt =
    "用户会描述「要找什么样的潜在客户」（整段业务需求，不是检索关键词）。\n"
    "请先理解需求，再写一段给「评论筛选模型」用的中文引导说明，帮助下一步从评论里识别目标客户。\n\n"
    "引导说明须写清：\n"
    "1. 目标客户是谁（画像、场景、意向阶段）；\n"
    "2. 评论里应保留的信号（问价、求助、咨询、纠结、比价、留联系方式等与需求直接相关的表达）；\n"
    "3. 应丢弃的评论（灌水、纯表情、无关闲聊、机构硬广、同行引流、与需求无关的吃瓜等）。\n\n"
    "若需求里出现明确地域，引导里须体现地域约束。\n"
    "只输出引导说明正文，不要 JSON，不要代码围栏，不要标题编号，200 字以内为宜。";

// The instructions of the comment filter: which comments of a page to drop.
inline constexpr std::string_view kInsightFilterPrompt =
    "你是评论筛选助手。用户消息里有一段「筛选引导」，说明要找什么样的潜在客户、评论里应保留/丢弃什么。\n"
    "下面是一页评论，每条带有从 0 开始的 index 和 text。\n\n"
    "严格按筛选引导判断：与引导中的目标客户和需求信号不符的评论应丢弃；符合引导的咨询、意向、痛点、留资倾向应保留。\n"
    "通用丢弃：灌水、纯表情、无意义附和、广告刷屏、明显机器人话术。\n\n"
    "只输出 JSON，不要解释，不要代码围栏。格式：{\"drop\":[0,2]}\n"
    "若没有需要丢弃的：{\"drop\":[]}";

inline constexpr std::string_view kKeywordPlanTitle = "客户采集需求检索词";
inline constexpr std::string_view kInsightHintTitle = "客户采集需求洞察引导";
inline constexpr std::string_view kInsightFilterTitle = "客户采集需求洞察";

}  // namespace app::customerfind
