#include "api/responses.hpp"

#include <utility>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/utf8.hpp"
#include "proxy/json_members.hpp"

namespace corvane::api {
namespace {

using corvane::json::Document;
using corvane::json::Kind;
using corvane::json::Object;
using corvane::json::Value;
using corvane::json::Writer;
using proxy::readInto;
using proxy::readOpt;

void writeEvent(std::string& out, std::string_view name, const Writer& w) {
  out.append("event: ").append(name).append("\ndata: ").append(w.str()).append("\n\n");
}

void writeTextPart(Writer& w, std::string_view text) {
  w.BeginObject();
  w.Key("annotations").BeginArray().EndArray();
  w.Key("text").String(text);
  w.Key("type").String("output_text");
  w.EndObject();
}

void writeMessageItem(Writer& w, std::string_view msg_id, std::string_view status,
                      const std::string* text) {
  w.BeginObject().Key("content").BeginArray();
  if (text) writeTextPart(w, *text);
  w.EndArray();
  w.Key("id").String(msg_id);
  w.Key("role").String("assistant");
  w.Key("status").String(status);
  w.Key("type").String("message");
  w.EndObject();
}

// The error an upstream event or error document carries: its "error"."message", or the error
// value itself as JSON; nullopt when there is none.
std::optional<std::string> upstreamError(const Object& root) {
  auto err = root.Find("error");
  if (!err || err->IsNull()) return std::nullopt;
  if (auto obj = err->AsObject()) {
    auto message = obj->GetString("message");
    if (message && *message) return std::string(**message);
  }
  if (err->kind() == Kind::kString) return std::string(*err->String());
  return err->ToJSON();
}

struct Choice {
  std::string content;
  std::string finish_reason;
};

// The choices of one chat-completions chunk; false when it is not one.
bool readChunkChoices(const Object& root, std::vector<Choice>& out) {
  auto choices = root.GetArray("choices");
  if (!choices) return false;
  if (!*choices) return true;
  for (Value v : **choices) {
    auto choice = v.AsObject();
    if (!choice) return false;
    Choice c;
    int64_t index = 0;
    if (!readOpt(choice->GetInt("index"), index)) return false;
    std::string_view reason;
    if (!readOpt(choice->GetString("finish_reason"), reason)) return false;
    c.finish_reason = reason;
    auto delta = choice->GetObject("delta");
    if (!delta) return false;
    if (*delta) {
      std::string_view content;
      std::string_view role;
      if (!readOpt((*delta)->GetString("content"), content) ||
          !readOpt((*delta)->GetString("role"), role)) {
        return false;
      }
      c.content = content;
    }
    out.push_back(std::move(c));
  }
  return true;
}

}  // namespace

Result<ResponsesRequest> readResponsesRequest(std::string_view body) {
  auto doc = Document::Parse(body);
  if (!doc) return std::unexpected(doc.error());
  auto root = doc->Root().AsObject();
  if (!root) return std::unexpected(root.error());
  ResponsesRequest req;
  if (!readOpt(root->GetString("model"), req.model) ||
      !readOpt(root->GetString("instructions"), req.instructions) ||
      !readOpt(root->GetInt("max_output_tokens"), req.max_output_tokens) ||
      !readOpt(root->GetDouble("temperature"), req.temperature) ||
      !readOpt(root->GetDouble("top_p"), req.top_p) ||
      !readOpt(root->GetBool("stream"), req.stream)) {
    return std::unexpected(Error::Invalid("invalid request body"));
  }
  if (auto input = root->Find("input")) req.input = input->ToJSON();
  return req;
}

Result<std::vector<ResponsesInputItem>> parseResponsesInput(std::string_view input) {
  const auto bad = [] {
    return std::unexpected(Error::Invalid("input must be a string or array of items"));
  };
  auto doc = Document::Parse(input);
  if (!doc) return bad();
  const Value root = doc->Root();
  if (root.IsNull()) return std::vector<ResponsesInputItem>{{"user", ""}};
  if (root.kind() == Kind::kString) {
    return std::vector<ResponsesInputItem>{{"user", std::string(*root.String())}};
  }
  auto list = root.AsArray();
  if (!list) return bad();
  std::vector<ResponsesInputItem> items;
  for (Value v : *list) {
    auto obj = v.AsObject();
    if (!obj) return bad();
    ResponsesInputItem item;
    if (!readOpt(obj->GetString("role"), item.role) ||
        !readOpt(obj->GetString("content"), item.content)) {
      return bad();
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<ResponsesInputItem> parseInputItems(std::string_view input) {
  auto items = parseResponsesInput(input);
  if (items) return std::move(*items);
  return {{"user", std::string(input)}};
}

std::string buildChatCompletionsBody(const ResponsesRequest& req, std::string_view upstreamModel) {
  std::vector<ResponsesInputItem> messages;
  if (!req.instructions.empty()) messages.push_back({"system", req.instructions});
  for (auto& item : parseInputItems(req.input.value_or("null")))
    messages.push_back(std::move(item));

  Writer w;
  w.BeginObject();
  if (req.max_output_tokens > 0) w.Key("max_tokens").Int(req.max_output_tokens);
  w.Key("messages");
  if (messages.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& m : messages) {
      w.BeginObject().Key("content").String(m.content).Key("role").String(m.role).EndObject();
    }
    w.EndArray();
  }
  w.Key("model").String(upstreamModel);
  if (req.stream) {
    w.Key("stream").Bool(true);
    // The client never sees the chat chunks: asking for usage costs it nothing and gives the
    // request log the upstream's own counts.
    w.Key("stream_options").BeginObject().Key("include_usage").Bool(true).EndObject();
  }
  if (req.temperature > 0) w.Key("temperature").Double(req.temperature);
  if (req.top_p > 0) w.Key("top_p").Double(req.top_p);
  w.EndObject();
  return w.str();
}

std::string chatCompletionsToResponses(std::string_view chatBody, std::string_view model,
                                       std::string_view respID, std::string_view msgID) {
  auto doc = Document::Parse(chatBody);
  if (!doc) return std::string(chatBody);
  auto root = doc->Root().AsObject();
  if (!root) return std::string(chatBody);
  std::string_view id;
  std::string_view chat_model;
  int64_t created = 0;
  if (!readOpt(root->GetString("id"), id) || !readOpt(root->GetString("model"), chat_model) ||
      !readOpt(root->GetInt("created"), created)) {
    return std::string(chatBody);
  }
  std::optional<std::string> first_text;
  size_t choice_count = 0;
  auto choices = root->GetArray("choices");
  if (!choices) return std::string(chatBody);
  if (*choices) {
    for (Value v : **choices) {
      auto choice = v.AsObject();
      if (!choice) return std::string(chatBody);
      std::string_view reason;
      int64_t index = 0;
      auto message = choice->GetObject("message");
      if (!readOpt(choice->GetString("finish_reason"), reason) ||
          !readOpt(choice->GetInt("index"), index) || !message) {
        return std::string(chatBody);
      }
      std::string_view content;
      std::string_view role;
      if (*message && (!readOpt((*message)->GetString("content"), content) ||
                       !readOpt((*message)->GetString("role"), role))) {
        return std::string(chatBody);
      }
      if (choice_count++ == 0) first_text = std::string(content);
    }
  }
  struct Usage {
    int64_t prompt = 0, completion = 0, total = 0;
  };
  std::optional<Usage> usage;
  auto u = root->GetObject("usage");
  if (!u) return std::string(chatBody);
  if (*u) {
    usage.emplace();
    if (!readOpt((*u)->GetInt("prompt_tokens"), usage->prompt) ||
        !readOpt((*u)->GetInt("completion_tokens"), usage->completion) ||
        !readOpt((*u)->GetInt("total_tokens"), usage->total)) {
      return std::string(chatBody);
    }
  }

  Writer w;
  w.BeginObject();
  w.Key("id").String(respID);
  w.Key("object").String("response");
  w.Key("created_at").Int(created);
  w.Key("model").String(model);
  w.Key("output").BeginArray();
  if (first_text) writeMessageItem(w, msgID, "completed", &*first_text);
  w.EndArray();
  if (usage) {
    w.Key("usage").BeginObject();
    w.Key("input_tokens").Int(usage->prompt);
    w.Key("output_tokens").Int(usage->completion);
    w.Key("total_tokens").Int(usage->total);
    w.EndObject();
  }
  w.EndObject();
  return w.str();
}

std::string extractResponsesSummary(const ResponsesRequest& req) {
  const std::string raw = req.input.value_or("null");
  const auto items = parseInputItems(raw);
  const ResponsesInputItem* pick = nullptr;
  for (const auto& item : items) {
    if (item.role == "user") pick = &item;
  }
  if (!pick && !items.empty()) pick = &items.front();
  return proxy::Truncate(pick ? pick->content : raw, proxy::kSummaryChars);
}

Result<std::string> generateResponseID() {
  auto hex = common::RandomHex(12);
  if (!hex) return std::unexpected(hex.error());
  return "resp_" + *hex;
}

Result<std::string> generateMessageID() {
  auto hex = common::RandomHex(12);
  if (!hex) return std::unexpected(hex.error());
  return "msg_" + *hex;
}

std::string responsesErrorJSON(std::string_view type, std::string_view message) {
  Writer w;
  w.BeginObject();
  w.Key("id").String("");
  w.Key("object").String("response");
  w.Key("created_at").Int(0);
  w.Key("error").BeginObject().Key("type").String(type).Key("message").String(message);
  w.EndObject().EndObject();
  return w.str();
}

std::string upstreamErrorMessage(int status, std::string_view body) {
  std::string out = "upstream answered " + std::to_string(status);
  std::optional<std::string> message;
  if (auto doc = Document::Parse(body)) {
    if (auto root = doc->Root().AsObject()) message = upstreamError(*root);
  }
  if (!message) message = proxy::Truncate(utf8::TrimSpace(body), proxy::kSummaryChars);
  if (!message->empty()) out.append(": ").append(*message);
  return out;
}

// --- ResponsesStreamWriter -------------------------------------------------------------------

ResponsesStreamWriter::ResponsesStreamWriter(std::string respID, std::string msgID,
                                             std::string model, int64_t createdAt)
    : resp_id_(std::move(respID)),
      msg_id_(std::move(msgID)),
      model_(std::move(model)),
      created_at_(createdAt) {}

void ResponsesStreamWriter::writeResponse(std::string& out, std::string_view status,
                                          bool with_output, std::string_view error) const {
  Writer w(out);
  w.BeginObject();
  w.Key("created_at").Int(created_at_);
  if (!error.empty()) {
    w.Key("error").BeginObject().Key("code").String("server_error").Key("message").String(error);
    w.EndObject();
  }
  w.Key("id").String(resp_id_);
  w.Key("model").String(model_);
  w.Key("object").String("response");
  w.Key("output").BeginArray();
  if (with_output) writeMessageItem(w, msg_id_, "completed", &full_content_);
  w.EndArray();
  if (!status.empty()) w.Key("status").String(status);
  if (with_output) {
    const proxy::Tokens t = tokens();
    w.Key("usage").BeginObject();
    w.Key("input_tokens").Int(t.prompt);
    w.Key("output_tokens").Int(t.completion);
    w.Key("total_tokens").Int(t.prompt + t.completion + t.cache);
    w.EndObject();
  }
  w.EndObject();
}

std::string ResponsesStreamWriter::Begin() {
  std::string out;
  std::string response;
  writeResponse(response, "", false, "");
  Writer created;
  created.BeginObject().Key("response").Raw(response).Key("type").String("response.created");
  created.EndObject();
  writeEvent(out, "response.created", created);

  // The official clients build their snapshot from these: the message item and its text part.
  Writer item;
  item.BeginObject().Key("item");
  writeMessageItem(item, msg_id_, "in_progress", nullptr);
  item.Key("output_index").Int(0).Key("type").String("response.output_item.added").EndObject();
  writeEvent(out, "response.output_item.added", item);
  Writer part;
  part.BeginObject().Key("content_index").Int(0).Key("item_id").String(msg_id_);
  part.Key("output_index").Int(0).Key("part");
  writeTextPart(part, "");
  part.Key("type").String("response.content_part.added").EndObject();
  writeEvent(out, "response.content_part.added", part);
  return out;
}

std::optional<std::string> ResponsesStreamWriter::Feed(std::string_view bytes, std::string& out) {
  std::optional<std::string> failed;
  lines_.Feed(bytes, [&](std::string_view text) {
    failed = line(text, out);
    return !failed;
  });
  return failed;
}

void ResponsesStreamWriter::FinishInput() {
  // A last line without its line feed can set the usage; it writes no event.
  const std::string rest = lines_.TakeRest();
  if (const auto payload = proxy::EventPayload(rest)) {
    if (payload->find("\"usage\"") != std::string_view::npos) final_usage_.assign(*payload);
  }
}

std::optional<std::string> ResponsesStreamWriter::line(std::string_view text, std::string& out) {
  const auto event = proxy::EventPayload(text);
  if (!event) return std::nullopt;
  const std::string_view payload = *event;
  if (payload.empty() || payload == "[DONE]") return std::nullopt;
  if (payload.find("\"usage\"") != std::string_view::npos) final_usage_.assign(payload);
  auto doc = Document::Parse(payload);
  if (!doc) return std::nullopt;
  auto root = doc->Root().AsObject();
  if (!root) return std::nullopt;
  if (auto err = upstreamError(*root)) return err;
  std::vector<Choice> choices;
  if (!readChunkChoices(*root, choices)) return std::nullopt;
  for (const Choice& c : choices) {
    if (!c.content.empty()) {
      full_content_.append(c.content);
      Writer w;
      w.BeginObject().Key("content_index").Int(0).Key("delta").String(c.content);
      w.Key("item_id").String(msg_id_).Key("output_index").Int(0);
      w.Key("type").String("response.output_text.delta").EndObject();
      writeEvent(out, "response.output_text.delta", w);
    }
    if (!c.finish_reason.empty()) {
      Writer w;
      w.BeginObject().Key("content_index").Int(0).Key("item_id").String(msg_id_);
      w.Key("output_index").Int(0).Key("text").String(full_content_);
      w.Key("type").String("response.output_text.done").EndObject();
      writeEvent(out, "response.output_text.done", w);
    }
  }
  return std::nullopt;
}

std::string ResponsesStreamWriter::Completed() const {
  std::string out;
  Writer part;
  part.BeginObject().Key("content_index").Int(0).Key("item_id").String(msg_id_);
  part.Key("output_index").Int(0).Key("part");
  writeTextPart(part, full_content_);
  part.Key("type").String("response.content_part.done").EndObject();
  writeEvent(out, "response.content_part.done", part);
  Writer item;
  item.BeginObject().Key("item");
  writeMessageItem(item, msg_id_, "completed", &full_content_);
  item.Key("output_index").Int(0).Key("type").String("response.output_item.done").EndObject();
  writeEvent(out, "response.output_item.done", item);

  std::string response;
  writeResponse(response, "completed", true, "");
  Writer done;
  done.BeginObject().Key("response").Raw(response).Key("type").String("response.completed");
  done.EndObject();
  writeEvent(out, "response.completed", done);
  return out;
}

std::string ResponsesStreamWriter::Failed(std::string_view message) const {
  std::string out;
  std::string response;
  writeResponse(response, "failed", false, message);
  Writer failed;
  failed.BeginObject().Key("response").Raw(response).Key("type").String("response.failed");
  failed.EndObject();
  writeEvent(out, "response.failed", failed);
  return out;
}

proxy::Tokens ResponsesStreamWriter::tokens() const {
  proxy::Tokens t = proxy::ParseTokens(final_usage_);
  if (t == proxy::Tokens{} && !full_content_.empty()) {
    t.completion = static_cast<int64_t>(full_content_.size() / 4);
  }
  return t;
}

}  // namespace corvane::api
