/*
 * Translates between the Responses API and chat completions, in both directions. A request body is
 * read by readResponsesRequest into a struct, checked by unsupportedState and turned into a chat
 * body by buildChatCompletionsBody, which gets its messages from responsesInputToMessages. A whole
 * chat answer goes back through chatCompletionsToResponses, a streamed one through
 * ResponsesStreamWriter: Begin, then Feed for each run of bytes, FinishInput at the end of the
 * input, and Completed or Failed last. The writer keeps the items written so far, of which at most
 * one is open, and one running sequence number for its events.
 */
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

// The same shape serves a finished text and, with an empty text, the opening of a streamed part.
void writeTextPart(Writer& w, std::string_view text) {
  w.BeginObject();
  w.Key("annotations").BeginArray().EndArray();
  w.Key("text").String(text);
  w.Key("type").String("output_text");
  w.EndObject();
}

// A null `text` gives an empty "content" list, as a streamed message has while it is in progress.
// A pointer to an empty string is different: it gives one part with an empty text.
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

// `id` names the output item itself and comes from callItemID; `call_id` is the id the chat
// service gave the call, which a later function_call_output item has to repeat.
void writeCallItem(Writer& w, std::string_view id, std::string_view call_id, std::string_view name,
                   std::string_view arguments, std::string_view status) {
  w.BeginObject();
  w.Key("arguments").String(arguments);
  w.Key("call_id").String(call_id);
  w.Key("id").String(id);
  w.Key("name").String(name);
  w.Key("status").String(status);
  w.Key("type").String("function_call");
  w.EndObject();
}

// The id of the n-th function call item of a response, made from its message id.
std::string callItemID(std::string_view msg_id, size_t n) {
  // The prefix up to the first underscore is replaced: "msg_ab12" with n = 1 gives "fc_ab12_1". An
  // id without an underscore is used whole.
  const size_t cut = msg_id.find('_');
  return "fc_" + std::string(msg_id.substr(cut == std::string_view::npos ? 0 : cut + 1)) + "_" +
         std::to_string(n);
}

// The error an upstream event or error document carries: its "error"."message", or the error
// value itself as JSON; nullopt when there is none.
std::optional<std::string> upstreamError(const Object& root) {
  auto err = root.Find("error");
  if (!err || err->IsNull()) return std::nullopt;
  if (auto obj = err->AsObject()) {
    // A message that is missing or not a string falls through to the last line, so
    // {"error":{"code":5}} is reported as the JSON text of the inner object.
    auto message = obj->GetString("message");
    if (message && *message) return std::string(**message);
  }
  if (err->kind() == Kind::kString) return std::string(*err->String());
  return err->ToJSON();
}

// The "tool_calls" of a chat answer's message; false when they are not of that shape.
bool readToolCalls(const Object& message, std::vector<ChatToolCall>& out) {
  // The getters answer on two levels: a failed result means the member has the wrong type, an
  // empty optional inside a good result means it is absent. Absent tool calls are fine and leave
  // `out` as it was.
  auto list = message.GetArray("tool_calls");
  if (!list) return false;
  if (!*list) return true;
  for (Value v : **list) {
    auto call = v.AsObject();
    if (!call) return false;
    ChatToolCall c;
    auto fn = call->GetObject("function");
    // `!fn` only catches a "function" of the wrong type. A call without that member is kept, with
    // an empty name and empty arguments.
    if (!readOpt(call->GetString("id"), c.id) || !fn) return false;
    if (*fn && (!readOpt((*fn)->GetString("name"), c.name) ||
                !readOpt((*fn)->GetString("arguments"), c.arguments))) {
      return false;
    }
    out.push_back(std::move(c));
  }
  return true;
}

// A piece of a streamed tool call: the first piece of a call has its id and name.
struct CallDelta {
  // Stays 0 when the chunk leaves the index out, so such pieces are matched with one another as
  // call 0.
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
};

// What one choice of a chunk adds to the answer; a member the chunk leaves out stays empty, which
// line() takes as nothing to do.
struct Choice {
  std::string content;
  std::string finish_reason;
  std::vector<CallDelta> calls;
};

// Like readToolCalls, but also reads the index that ties later pieces to their call. On false
// `out` may hold some pieces already; line() then drops the whole chunk, so they are not used.
bool readCallDeltas(const Object& delta, std::vector<CallDelta>& out) {
  auto list = delta.GetArray("tool_calls");
  if (!list) return false;
  if (!*list) return true;
  for (Value v : **list) {
    auto call = v.AsObject();
    if (!call) return false;
    CallDelta c;
    auto fn = call->GetObject("function");
    if (!readOpt(call->GetInt("index"), c.index) || !readOpt(call->GetString("id"), c.id) || !fn) {
      return false;
    }
    if (*fn && (!readOpt((*fn)->GetString("name"), c.name) ||
                !readOpt((*fn)->GetString("arguments"), c.arguments))) {
      return false;
    }
    out.push_back(std::move(c));
  }
  return true;
}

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
    // The index, like the role below, is read only to check its type; the value is not kept.
    if (!readOpt(choice->GetInt("index"), index)) return false;
    std::string_view reason;
    if (!readOpt(choice->GetString("finish_reason"), reason)) return false;
    c.finish_reason = reason;
    auto delta = choice->GetObject("delta");
    if (!delta) return false;
    // A choice without a delta is still kept, because it may carry the finish reason.
    if (*delta) {
      std::string_view content;
      std::string_view role;
      if (!readOpt((*delta)->GetString("content"), content) ||
          !readOpt((*delta)->GetString("role"), role)) {
        return false;
      }
      c.content = content;
      if (!readCallDeltas(**delta, c.calls)) return false;
    }
    out.push_back(std::move(c));
  }
  return true;
}

}  // namespace

// Checks the types of the plain members only. "input", "tools", "tool_choice" and "text" are kept
// as JSON text and parsed again when the chat body is built, where their errors can name the part
// that is wrong.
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
      !readOpt(root->GetBool("stream"), req.stream) ||
      !readOpt(root->GetString("user"), req.user) ||
      !readOpt(root->GetString("previous_response_id"), req.previous_response_id)) {
    return std::unexpected(Error::Invalid("invalid request body"));
  }
  auto parallel = root->GetBool("parallel_tool_calls");
  if (!parallel) return std::unexpected(Error::Invalid("invalid request body"));
  // Kept as an optional, not read into a plain bool, so that an explicit false can be passed on
  // while an absent member stays out of the chat body.
  req.parallel_tool_calls = *parallel;
  // An "input" of null is stored as the text "null", which is also what the readers put in for a
  // missing input, so both are treated alike.
  if (auto input = root->Find("input")) req.input = input->ToJSON();
  // A member sent as null counts as not sent.
  const auto raw = [&](std::string_view name, std::optional<std::string>& out) {
    if (auto v = root->Find(name); v && !v->IsNull()) out = v->ToJSON();
  };
  raw("tools", req.tools);
  raw("tool_choice", req.tool_choice);
  raw("text", req.text);
  // Only its presence is recorded: unsupportedState refuses a conversation whatever its value is.
  if (auto c = root->Find("conversation"); c && !c->IsNull()) req.conversation = true;
  return req;
}

// Gives the refusal text for the first member found that needs stored responses, or nullopt.
// buildChatCompletionsBody does not look at these two members, so a caller has to ask here first
// or they are dropped without an error.
std::optional<std::string> unsupportedState(const ResponsesRequest& req) {
  const auto refuse = [](std::string_view member) {
    return "stored responses are not supported: " + std::string(member) +
           " cannot be used; send the whole conversation as input";
  };
  if (!req.previous_response_id.empty()) return refuse("previous_response_id");
  if (req.conversation) return refuse("conversation");
  return std::nullopt;
}

namespace {

Error invalid(std::string message) { return Error::Invalid(std::move(message)); }

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The content of a message item or a function call's output: a text, or a list of parts.
// Text parts are joined with a line feed into one text unless there is an image, in which case
// the content stays a list of text and image parts.
Result<void> readContent(std::optional<Value> content, bool images_allowed, ChatMessage& msg) {
  // On success `msg.content` is finished JSON, which writeMessages copies in as it is, and
  // `msg.text` is the plain text that extractResponsesSummary shows. Missing content becomes the
  // JSON empty string, not null.
  Writer w;
  if (!content || content->IsNull()) {
    w.String("");
    msg.content = w.str();
    return Ok();
  }
  if (content->kind() == Kind::kString) {
    msg.text = *content->String();
    w.String(msg.text);
    msg.content = w.str();
    return Ok();
  }
  auto parts = content->AsArray();
  if (!parts) return Fail(invalid("input content must be a string or a list of parts"));
  // Whether there is an image is known only after the last part, so the joined text and the list
  // form are collected side by side and one of them is chosen at the end.
  bool image = false;
  std::vector<std::string> texts;
  Writer list;
  list.BeginArray();
  for (Value v : *parts) {
    auto part = v.AsObject();
    if (!part) return Fail(invalid("input content parts must be objects"));
    // A part without a type keeps this empty and ends in the unsupported type error below.
    std::string_view type;
    if (!readOpt(part->GetString("type"), type)) {
      return Fail(invalid("input content part type must be a string"));
    }
    if (type == "input_text" || type == "output_text") {
      std::string_view text;
      if (!readOpt(part->GetString("text"), text)) {
        return Fail(invalid(std::string(type) + " part text must be a string"));
      }
      // A part without "text" adds an empty text and still takes its place in the join: "a",
      // nothing, "b" gives "a\n\nb".
      texts.emplace_back(text);
      list.BeginObject().Key("text").String(text).Key("type").String("text").EndObject();
    } else if (type == "input_image" && images_allowed) {
      std::string_view url;
      std::string_view detail;
      if (!readOpt(part->GetString("image_url"), url) ||
          !readOpt(part->GetString("detail"), detail) || url.empty()) {
        return Fail(
            invalid("input_image parts need an image_url (a URL or a data: URL); "
                    "file ids are not supported"));
      }
      // One image anywhere in the list, before or after the texts, switches the whole content to
      // the list form.
      image = true;
      list.BeginObject().Key("image_url").BeginObject();
      if (!detail.empty()) list.Key("detail").String(detail);
      list.Key("url").String(url).EndObject();
      list.Key("type").String("image_url").EndObject();
    } else {
      return Fail(
          invalid("unsupported input content part type " + quoted(type) +
                  (images_allowed ? ": only input_text, output_text and input_image are supported"
                                  : ": only input_text and output_text are supported here")));
    }
  }
  list.EndArray();
  for (const std::string& t : texts) {
    // Compares addresses, not values, to find the first element. With equal texts "a" and "a" the
    // second still gets its line feed, giving "a\na"; comparing the strings would join them to
    // "aa".
    if (&t != &texts.front()) msg.text.push_back('\n');
    msg.text.append(t);
  }
  // With an image, `msg.text` still holds the joined text parts, so a summary shows the words
  // without the image.
  if (image) {
    msg.content = list.str();
  } else {
    w.String(msg.text);
    msg.content = w.str();
  }
  return Ok();
}

// A missing, wrongly typed or empty member gives the same error. The result is only a view, so
// callers copy it into the message, which outlives the document parsed in
// responsesInputToMessages.
Result<std::string_view> requiredString(const Object& item, std::string_view type,
                                        std::string_view member) {
  std::string_view value;
  if (!readOpt(item.GetString(member), value) || value.empty()) {
    return std::unexpected(
        invalid(std::string(type) + " items need a " + std::string(member) + " text"));
  }
  return value;
}

// Adds one input item to `messages`. A message or a call output becomes a new message; a function
// call may instead join the last one, so items must be handed in in input order.
Result<void> readItem(const Object& item, std::vector<ChatMessage>& messages) {
  std::string_view type;
  if (!readOpt(item.GetString("type"), type)) {
    return Fail(invalid("input item type must be a string"));
  }
  // An item without a type is read as a message, so {"role":"user","content":"hi"} is enough.
  if (type.empty() || type == "message") {
    std::string_view role;
    if (!readOpt(item.GetString("role"), role) || role.empty()) {
      return Fail(invalid("input message items need a role"));
    }
    ChatMessage msg;
    // Both roles are sent as "system"; a developer message can't be told from a system one
    // afterwards.
    if (role == "system" || role == "developer") {
      msg.role = "system";
    } else if (role == "user" || role == "assistant") {
      msg.role = role;
    } else {
      return Fail(invalid("unsupported input role " + quoted(role) +
                          ": use system, developer, user or assistant"));
    }
    if (auto read = readContent(item.Find("content"), true, msg); !read) return read;
    messages.push_back(std::move(msg));
    return Ok();
  }
  if (type == "function_call") {
    auto call_id = requiredString(item, type, "call_id");
    if (!call_id) return Fail(call_id.error());
    auto name = requiredString(item, type, "name");
    if (!name) return Fail(name.error());
    std::string_view arguments;
    if (!readOpt(item.GetString("arguments"), arguments)) {
      return Fail(invalid("function_call arguments must be a string"));
    }
    // Calls made in one turn, with or without text, are one assistant message.
    if (messages.empty() || messages.back().role != "assistant") {
      // The content is JSON, so this is the value null and not the word. An assistant text
      // followed by calls c1 and c2 gives one message with both calls; an output item in between
      // adds a tool message, so the next call starts a new assistant message.
      messages.push_back(ChatMessage{.role = "assistant", .content = "null"});
    }
    messages.back().tool_calls.push_back(
        {std::string(*call_id), std::string(*name), std::string(arguments)});
    return Ok();
  }
  if (type == "function_call_output") {
    auto call_id = requiredString(item, type, "call_id");
    if (!call_id) return Fail(call_id.error());
    ChatMessage msg{.role = "tool", .tool_call_id = std::string(*call_id)};
    // Images are refused here, so the content of a tool message is always one JSON string and
    // never a list of parts.
    if (auto read = readContent(item.Find("output"), false, msg); !read) return read;
    messages.push_back(std::move(msg));
    return Ok();
  }
  if (type == "item_reference") {
    return Fail(
        invalid("item references are not supported: stored responses are not kept; "
                "send the whole conversation as input"));
  }
  return Fail(invalid("unsupported input item type " + quoted(type) +
                      ": only message, function_call and function_call_output are supported"));
}

// Each message's content is inserted raw and must be valid JSON by now, which readContent and the
// places that fill it by hand see to. An empty list, from an input of [] without instructions, is
// written as null.
void writeMessages(Writer& w, const std::vector<ChatMessage>& messages) {
  if (messages.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const ChatMessage& m : messages) {
    w.BeginObject().Key("content").Raw(m.content).Key("role").String(m.role);
    if (!m.tool_call_id.empty()) w.Key("tool_call_id").String(m.tool_call_id);
    if (!m.tool_calls.empty()) {
      w.Key("tool_calls").BeginArray();
      for (const ChatToolCall& c : m.tool_calls) {
        w.BeginObject().Key("function").BeginObject();
        w.Key("arguments").String(c.arguments).Key("name").String(c.name).EndObject();
        w.Key("id").String(c.id).Key("type").String("function").EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
}

// Function tools in the chat form; other tool types are refused by name.
Result<std::string> chatTools(std::string_view raw) {
  auto doc = Document::Parse(raw);
  if (!doc) return std::unexpected(doc.error());
  auto list = doc->Root().AsArray();
  if (!list) return std::unexpected(invalid("tools must be a list"));
  Writer w;
  w.BeginArray();
  for (Value v : *list) {
    auto tool = v.AsObject();
    if (!tool) return std::unexpected(invalid("tools must be objects"));
    std::string_view type;
    std::string_view name;
    std::string_view description;
    if (!readOpt(tool->GetString("type"), type)) {
      return std::unexpected(invalid("tool type must be a string"));
    }
    // One tool of another type fails the whole request; it is not left out of the list, since the
    // model would then answer without a tool the client counts on.
    if (type != "function") {
      return std::unexpected(
          invalid("unsupported tool type " + quoted(type) + ": only function tools are supported"));
    }
    if (!readOpt(tool->GetString("name"), name) || name.empty() ||
        !readOpt(tool->GetString("description"), description)) {
      return std::unexpected(invalid("function tools need a name text and a text description"));
    }
    bool strict = false;
    // The result is kept beside the plain bool because the bool can't tell an absent member from
    // false.
    auto strict_member = tool->GetBool("strict");
    if (!readOpt(strict_member, strict)) {
      return std::unexpected(invalid("function tool strict must be true or false"));
    }
    w.BeginObject().Key("function").BeginObject();
    if (!description.empty()) w.Key("description").String(description);
    w.Key("name").String(name);
    // The parameters schema is copied as the client sent it, without a check of its shape; a null
    // one is left out.
    if (auto params = tool->Find("parameters"); params && !params->IsNull()) {
      w.Key("parameters");
      params->WriteTo(w);
    }
    // Tests whether the member was there, not what it says: "strict": false is written out as
    // false, and an absent one is not written.
    if (*strict_member) w.Key("strict").Bool(strict);
    w.EndObject().Key("type").String("function").EndObject();
  }
  w.EndArray();
  return w.str();
}

// The three mode words pass through unchanged, while a chosen function is nested one level deeper:
// {"type":"function","name":"f"} becomes {"function":{"name":"f"},"type":"function"}.
Result<std::string> chatToolChoice(std::string_view raw) {
  auto doc = Document::Parse(raw);
  if (!doc) return std::unexpected(doc.error());
  const Value root = doc->Root();
  Writer w;
  if (root.kind() == Kind::kString) {
    const std::string_view mode = *root.String();
    if (mode != "auto" && mode != "none" && mode != "required") {
      return std::unexpected(
          invalid("unsupported tool_choice " + quoted(mode) + ": use auto, none or required"));
    }
    w.String(mode);
    return w.str();
  }
  auto obj = root.AsObject();
  if (!obj) return std::unexpected(invalid("tool_choice must be a string or an object"));
  std::string_view type;
  std::string_view name;
  if (!readOpt(obj->GetString("type"), type) || !readOpt(obj->GetString("name"), name)) {
    return std::unexpected(invalid("tool_choice type and name must be strings"));
  }
  if (type != "function") {
    return std::unexpected(invalid("unsupported tool_choice type " + quoted(type) +
                                   ": only a function can be chosen"));
  }
  if (name.empty()) return std::unexpected(invalid("a function tool_choice needs a name"));
  w.BeginObject().Key("function").BeginObject().Key("name").String(name).EndObject();
  w.Key("type").String("function").EndObject();
  return w.str();
}

// "text"."format" as a chat "response_format"; "" for plain text.
Result<std::string> chatResponseFormat(std::string_view raw) {
  auto doc = Document::Parse(raw);
  if (!doc) return std::unexpected(doc.error());
  auto text = doc->Root().AsObject();
  if (!text) return std::unexpected(invalid("text must be an object"));
  auto format = text->GetObject("format");
  if (!format) return std::unexpected(invalid("text.format must be an object"));
  // An absent format, one without a type and the type "text" all give the empty string, which
  // makes buildChatCompletionsBody leave "response_format" out.
  if (!*format) return std::string();
  std::string_view type;
  if (!readOpt((*format)->GetString("type"), type)) {
    return std::unexpected(invalid("text.format type must be a string"));
  }
  Writer w;
  if (type.empty() || type == "text") return std::string();
  if (type == "json_object") {
    w.BeginObject().Key("type").String("json_object").EndObject();
    return w.str();
  }
  if (type != "json_schema") {
    return std::unexpected(invalid("unsupported text.format type " + quoted(type) +
                                   ": use text, json_object or json_schema"));
  }
  w.BeginObject().Key("json_schema").BeginObject();
  // The chat form holds these members one level down:
  // {"type":"json_schema","name":"n","schema":{}} becomes
  // {"json_schema":{"name":"n","schema":{}},"type":"json_schema"}. Their values are copied without
  // a type check, and members not in this list are dropped.
  for (std::string_view member : {"description", "name", "schema", "strict"}) {
    if (auto v = (*format)->Find(member); v && !v->IsNull()) {
      w.Key(member);
      v->WriteTo(w);
    }
  }
  w.EndObject().Key("type").String("json_schema").EndObject();
  return w.str();
}

}  // namespace

// Gives the conversation in order, with the instructions, if there are any, as the first message.
// extractResponsesSummary relies on that place to skip them.
Result<std::vector<ChatMessage>> responsesInputToMessages(const ResponsesRequest& req) {
  std::vector<ChatMessage> messages;
  if (!req.instructions.empty()) {
    Writer w;
    w.String(req.instructions);
    messages.push_back({.role = "system", .content = w.str(), .text = req.instructions});
  }
  auto doc = Document::Parse(req.input.value_or("null"));
  if (!doc) return std::unexpected(doc.error());
  const Value root = doc->Root();
  // A plain string is one user message. Missing or null input takes the same path and gives a user
  // message with an empty text.
  if (root.IsNull() || root.kind() == Kind::kString) {
    ChatMessage msg{.role = "user"};
    if (auto read = readContent(root, false, msg); !read) return std::unexpected(read.error());
    messages.push_back(std::move(msg));
    return messages;
  }
  auto list = root.AsArray();
  if (!list) return std::unexpected(invalid("input must be a string or a list of items"));
  // The first bad item ends the conversion with its error, and the messages read so far are thrown
  // away.
  for (Value v : *list) {
    auto item = v.AsObject();
    if (!item) return std::unexpected(invalid("input items must be objects"));
    if (auto read = readItem(*item, messages); !read) return std::unexpected(read.error());
  }
  return messages;
}

// Each part is converted before the writer starts, so a refused member returns its error and no
// half-written body. The model name sent is `upstreamModel`; the one in the request is not used.
Result<std::string> buildChatCompletionsBody(const ResponsesRequest& req,
                                             std::string_view upstreamModel) {
  auto messages = responsesInputToMessages(req);
  if (!messages) return std::unexpected(messages.error());
  std::string tools;
  std::string tool_choice;
  std::string response_format;
  if (req.tools) {
    auto t = chatTools(*req.tools);
    if (!t) return std::unexpected(t.error());
    // A tool list that came out empty is treated as no tools, which also keeps
    // "parallel_tool_calls" out below.
    if (*t != "[]") tools = std::move(*t);
  }
  if (req.tool_choice) {
    auto t = chatToolChoice(*req.tool_choice);
    if (!t) return std::unexpected(t.error());
    tool_choice = std::move(*t);
  }
  if (req.text) {
    auto f = chatResponseFormat(*req.text);
    if (!f) return std::unexpected(f.error());
    response_format = std::move(*f);
  }

  Writer w;
  w.BeginObject();
  // A limit of 0 or less is not sent, which leaves the limit to the upstream.
  if (req.max_output_tokens > 0) w.Key("max_tokens").Int(req.max_output_tokens);
  w.Key("messages");
  writeMessages(w, *messages);
  w.Key("model").String(upstreamModel);
  // Chat services refuse parallel_tool_calls without tools.
  if (req.parallel_tool_calls && !tools.empty()) {
    w.Key("parallel_tool_calls").Bool(*req.parallel_tool_calls);
  }
  if (!response_format.empty()) w.Key("response_format").Raw(response_format);
  if (req.stream) {
    w.Key("stream").Bool(true);
    // The client never sees the chat chunks: asking for usage costs it nothing and gives the
    // request log the upstream's own counts.
    w.Key("stream_options").BeginObject().Key("include_usage").Bool(true).EndObject();
  }
  if (req.temperature > 0) w.Key("temperature").Double(req.temperature);
  if (!tool_choice.empty()) w.Key("tool_choice").Raw(tool_choice);
  if (!tools.empty()) w.Key("tools").Raw(tools);
  if (req.top_p > 0) w.Key("top_p").Double(req.top_p);
  if (!req.user.empty()) w.Key("user").String(req.user);
  w.EndObject();
  return w.str();
}

// Returns `chatBody` unchanged when it is not JSON or a member it reads has the wrong type.
// Everything is checked before the first byte of the new document is written, so the result is one
// form or the other, never a mix.
std::string chatCompletionsToResponses(std::string_view chatBody, std::string_view model,
                                       std::string_view respID, std::string_view msgID) {
  auto doc = Document::Parse(chatBody);
  if (!doc) return std::string(chatBody);
  auto root = doc->Root().AsObject();
  if (!root) return std::string(chatBody);
  // The id and the model are read only as a check of the shape; the answer carries `respID` and
  // `model` instead.
  std::string_view id;
  std::string_view chat_model;
  int64_t created = 0;
  if (!readOpt(root->GetString("id"), id) || !readOpt(root->GetString("model"), chat_model) ||
      !readOpt(root->GetInt("created"), created)) {
    return std::string(chatBody);
  }
  std::optional<std::string> first_text;
  std::vector<ChatToolCall> calls;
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
      // Only the first choice reaches the output. Later ones are still checked, so a malformed
      // second choice also returns the body unchanged.
      if (choice_count++ == 0) {
        // Set even when the message is missing or has no content, so an unset `first_text` means
        // that there was no choice at all.
        first_text = std::string(content);
        if (*message && !readToolCalls(**message, calls)) return std::string(chatBody);
      }
    }
  }
  struct Usage {
    int64_t prompt = 0, completion = 0, total = 0;
  };
  std::optional<Usage> usage;
  auto u = root->GetObject("usage");
  if (!u) return std::string(chatBody);
  if (*u) {
    // A "usage" object that lacks a count reports that count as 0, while an absent "usage" leaves
    // the member out of the answer.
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
  // A turn that only calls tools has no message item.
  if (first_text && (!first_text->empty() || calls.empty())) {
    writeMessageItem(w, msgID, "completed", &*first_text);
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    // Calls are numbered from 0 among themselves, as openCall does for a stream, so the message
    // item before them does not shift their ids.
    writeCallItem(w, callItemID(msgID, i), calls[i].id, calls[i].name, calls[i].arguments,
                  "completed");
  }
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

// Picks the text of the last user message, or of the first message after the instructions when
// there is no user message. Input that can't be converted, or that gives no message, is shown as
// its raw JSON; each result is cut to the same length.
std::string extractResponsesSummary(const ResponsesRequest& req) {
  const std::string raw = req.input.value_or("null");
  auto messages = responsesInputToMessages(req);
  if (!messages) return proxy::Truncate(raw, proxy::kSummaryChars);
  // The instructions are not part of the input.
  const size_t first = req.instructions.empty() ? 0 : 1;
  const ChatMessage* pick = nullptr;
  for (size_t i = first; i < messages->size(); ++i) {
    // The loop runs on after a match, so the latest user message replaces the earlier ones.
    if ((*messages)[i].role == "user") pick = &(*messages)[i];
  }
  if (!pick && messages->size() > first) pick = &(*messages)[first];
  return proxy::Truncate(pick ? pick->text : raw, proxy::kSummaryChars);
}

Result<std::string> generateResponseID() {
  auto hex = common::RandomHex(12);
  // A failure to get random digits is passed on, so no response goes out with a partial id.
  if (!hex) return std::unexpected(hex.error());
  return "resp_" + *hex;
}

// The part after the underscore also ends up in the ids of the function call items, through
// callItemID.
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

// For status 429 and {"error":{"message":"no quota"}} the result is "upstream answered 429: no
// quota". A body without such an error is quoted itself, trimmed and shortened, and an empty body
// leaves just the status.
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

// `fields` are the event object's members before "sequence_number" and `after` those between it
// and "type", each written with a trailing comma when there are any.
void ResponsesStreamWriter::event(std::string& out, std::string_view name, std::string_view fields,
                                  std::string_view after) {
  // With `fields` as "delta":"x", and number 3 the data is
  // {"delta":"x","sequence_number":3,"type":"..."}. The name is appended without escaping, so it
  // must be a plain literal. The number is taken here, so events must reach the client in the
  // order in which they are written.
  out.append("event: ").append(name).append("\ndata: {").append(fields);
  out.append("\"sequence_number\":").append(std::to_string(sequence_++)).append(",");
  out.append(after).append("\"type\":\"").append(name).append("\"}\n\n");
}

namespace {

// The members of an event object up to "sequence_number", as event() takes them: the object
// `w` holds, without its closing brace, followed by a comma.
std::string fieldsOf(Writer& w) {
  // Callers must leave the object open, because a closing brace would end up in the middle of the
  // event. {"a":1 gives "a":1, and an object without members gives the empty string, so no stray
  // comma appears.
  std::string s = w.str();
  // The writer's object is still open: "{...": drop the brace, end with a comma.
  s.erase(0, 1);
  if (!s.empty()) s.push_back(',');
  return s;
}

}  // namespace

void ResponsesStreamWriter::writeItem(Writer& w, const Item& item) const {
  // The item's `done` flag decides what is shown: until it is set, arguments are written empty and
  // a message has no parts, even if text has been gathered already. The client gets that text
  // through the delta events.
  const std::string_view status = item.done ? "completed" : "in_progress";
  if (item.call) {
    writeCallItem(w, item.id, item.call_id, item.name, item.done ? item.text : "", status);
  } else {
    writeMessageItem(w, item.id, status, item.done ? &item.text : nullptr);
  }
}

// An empty `status` or `error` leaves its member out. Without `with_output` the "output" list is
// still there but empty, and there is no "usage".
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
  if (with_output) {
    for (const Item& item : items_) writeItem(w, item);
  }
  w.EndArray();
  if (!status.empty()) w.Key("status").String(status);
  if (with_output) {
    const proxy::Tokens t = tokens();
    w.Key("usage").BeginObject();
    w.Key("input_tokens").Int(t.prompt);
    w.Key("output_tokens").Int(t.completion);
    // Cache tokens count in the total but not in the input: prompt 10, completion 5 and cache 3
    // give 10, 5 and 18.
    w.Key("total_tokens").Int(t.prompt + t.completion + t.cache);
    w.EndObject();
  }
  w.EndObject();
}

// Has to be called before Feed, which writes events with later sequence numbers; called after it,
// the created event would be numbered behind the items it announces.
std::string ResponsesStreamWriter::Begin() {
  std::string out;
  std::string response;
  writeResponse(response, "", false, "");
  Writer w;
  w.BeginObject().Key("response").Raw(response);
  event(out, "response.created", fieldsOf(w));
  return out;
}

// Returns the open message, or closes an open call and starts a new message. The reference points
// into `items_` and may dangle once another item is added, so it must not be kept.
ResponsesStreamWriter::Item& ResponsesStreamWriter::openMessage(std::string& out) {
  if (open_ && !items_[*open_].call) return items_[*open_];
  close(out);
  const size_t index = items_.size();
  // The first message item has the response's message id; a later one (text after tool calls)
  // is numbered after it.
  std::string id = msg_id_;
  // The suffix is the position among all items, so a message opened after one call is "msg_ab_1"
  // when the message id is "msg_ab".
  if (index > 0) id += "_" + std::to_string(index);
  items_.push_back(Item{.id = std::move(id)});
  // The open item is remembered by index because adding to `items_` can move the elements.
  open_ = index;
  const auto output_index = static_cast<int64_t>(index);

  // The client must learn of the item first and of its part second, before a delta names them.
  // close() ends them in reverse: text, part, item.
  Writer item;
  item.BeginObject().Key("item");
  writeItem(item, items_.back());
  item.Key("output_index").Int(output_index);
  event(out, "response.output_item.added", fieldsOf(item));
  Writer part;
  part.BeginObject().Key("content_index").Int(0).Key("item_id").String(items_.back().id);
  part.Key("output_index").Int(output_index).Key("part");
  writeTextPart(part, "");
  event(out, "response.content_part.added", fieldsOf(part));
  return items_.back();
}

// Ends whatever item is open and starts a call. Unlike a message, a call has no content part, so
// one added event is enough before its argument deltas.
void ResponsesStreamWriter::openCall(std::string& out, int64_t chat_index, std::string_view call_id,
                                     std::string_view name) {
  close(out);
  size_t calls = 0;
  // Counts calls only, since callItemID numbers them apart from messages. After a message and one
  // call the new call gets number 1 in its id but output index 2.
  for (const Item& i : items_) calls += i.call ? 1 : 0;
  const size_t index = items_.size();
  items_.push_back(Item{.call = true,
                        .id = callItemID(msg_id_, calls),
                        .call_id = std::string(call_id),
                        .name = std::string(name),
                        .chat_index = chat_index});
  open_ = index;
  Writer item;
  item.BeginObject().Key("item");
  writeItem(item, items_.back());
  item.Key("output_index").Int(static_cast<int64_t>(index));
  event(out, "response.output_item.added", fieldsOf(item));
}

// Writes the full text gathered so far and marks it as sent, so that close() does not send the
// event again.
void ResponsesStreamWriter::textDone(std::string& out, Item& item) {
  item.text_done = true;
  Writer w;
  w.BeginObject().Key("content_index").Int(0).Key("item_id").String(item.id);
  // The index is worked out from the address, so `item` must be an element of `items_` and not a
  // copy.
  w.Key("output_index").Int(static_cast<int64_t>(&item - items_.data()));
  Writer text;
  text.BeginObject().Key("text").String(item.text);
  // "text" goes in after the sequence number, which is why it has a writer of its own.
  event(out, "response.output_text.done", fieldsOf(w), fieldsOf(text));
}

// Writes the closing events of the open item; without one it does nothing, so callers need not
// check first.
void ResponsesStreamWriter::close(std::string& out) {
  if (!open_) return;
  Item& item = items_[*open_];
  const auto output_index = static_cast<int64_t>(*open_);
  open_.reset();
  // Must be set before writeItem below, which would otherwise show the item as in progress and
  // without its text.
  item.done = true;
  if (item.call) {
    Writer args;
    args.BeginObject().Key("arguments").String(item.text).Key("item_id").String(item.id);
    args.Key("name").String(item.name).Key("output_index").Int(output_index);
    event(out, "response.function_call_arguments.done", fieldsOf(args));
  } else {
    // A finish reason may have sent the text's done event already, while the part and the item
    // stayed open until now.
    if (!item.text_done) textDone(out, item);
    Writer part;
    part.BeginObject().Key("content_index").Int(0).Key("item_id").String(item.id);
    part.Key("output_index").Int(output_index).Key("part");
    writeTextPart(part, item.text);
    event(out, "response.content_part.done", fieldsOf(part));
  }
  Writer done;
  done.BeginObject().Key("item");
  writeItem(done, item);
  done.Key("output_index").Int(output_index);
  event(out, "response.output_item.done", fieldsOf(done));
}

// Events are appended to `out`. When a line carries an upstream error, the remaining lines of
// `bytes` are not handled and the error's text is returned, in the form that Failed() takes.
std::optional<std::string> ResponsesStreamWriter::Feed(std::string_view bytes, std::string& out) {
  std::optional<std::string> failed;
  lines_.Feed(bytes, [&](std::string_view text) {
    failed = line(text, out);
    return !failed;
  });
  return failed;
}

// Has to run before Completed(), whose usage is worked out from `final_usage_`.
void ResponsesStreamWriter::FinishInput() {
  // A last line without its line feed can set the usage; it writes no event.
  const std::string rest = lines_.TakeRest();
  if (const auto payload = proxy::EventPayload(rest)) {
    if (payload->find("\"usage\"") != std::string_view::npos) final_usage_.assign(*payload);
  }
}

// Returns a message only for an upstream error. Lines without a payload, the end mark, broken JSON
// and chunks of another shape are passed over, and the stream goes on.
std::optional<std::string> ResponsesStreamWriter::line(std::string_view text, std::string& out) {
  const auto event_payload = proxy::EventPayload(text);
  if (!event_payload) return std::nullopt;
  const std::string_view payload = *event_payload;
  if (payload.empty() || payload == "[DONE]") return std::nullopt;
  // The payload is kept whole and parsed later in tokens(); a later payload that mentions usage
  // replaces it. This comes before the parse and the shape check, so a chunk skipped below can
  // still supply the counts.
  if (payload.find("\"usage\"") != std::string_view::npos) final_usage_.assign(payload);
  auto doc = Document::Parse(payload);
  if (!doc) return std::nullopt;
  auto root = doc->Root().AsObject();
  if (!root) return std::nullopt;
  // Checked before the choices, so a payload that has both an error and text adds no output.
  if (auto err = upstreamError(*root)) return err;
  std::vector<Choice> choices;
  // The whole chunk is read before an event is written, so a malformed one leaves the stream and
  // the items untouched.
  if (!readChunkChoices(*root, choices)) return std::nullopt;
  for (const Choice& c : choices) {
    if (!c.content.empty()) {
      full_content_.append(c.content);
      // May first write the events that close a call and open a message, so it has to come before
      // the delta is written.
      Item& item = openMessage(out);
      item.text.append(c.content);
      Writer w;
      w.BeginObject().Key("content_index").Int(0).Key("delta").String(c.content);
      w.Key("item_id").String(item.id).Key("output_index").Int(static_cast<int64_t>(*open_));
      event(out, "response.output_text.delta", fieldsOf(w));
    }
    for (const CallDelta& d : c.calls) {
      // A piece with an id starts a call; one without continues the call of its index.
      const bool continues = open_ && items_[*open_].call && items_[*open_].chat_index == d.index &&
                             (d.id.empty() || d.id == items_[*open_].call_id);
      // Pieces (index 0, id "a"), (index 0, no id) and (index 1, id "b") open two calls: the
      // second piece continues "a", and the third closes it and opens "b".
      if (!continues) openCall(out, d.index, d.id, d.name);
      Item& item = items_[*open_];
      // Covers a call whose first piece had no name: a later piece can supply it, but a name once
      // set is not changed.
      if (item.name.empty()) item.name = d.name;
      // A piece that just opens a call has no arguments yet and gets no delta event.
      if (d.arguments.empty()) continue;
      // Gathered for the done events, which repeat the arguments in full; the byte count feeds the
      // estimate in tokens().
      item.text.append(d.arguments);
      call_bytes_ += static_cast<int64_t>(d.arguments.size());
      Writer w;
      w.BeginObject().Key("delta").String(d.arguments).Key("item_id").String(item.id);
      w.Key("output_index").Int(static_cast<int64_t>(*open_));
      event(out, "response.function_call_arguments.delta", fieldsOf(w));
    }
    if (!c.finish_reason.empty()) {
      // Each finish reason ends the text so far; a turn that only called tools has none.
      if (items_.empty()) openMessage(out);
      // Ends the text but leaves the message open. An open call is not touched here: its done
      // events come when another item starts or in Completed().
      if (open_ && !items_[*open_].call) textDone(out, items_[*open_]);
    }
  }
  return std::nullopt;
}

// Ends a stream that went well. The open item is closed first because the final response lists the
// items, and an open one would appear as in progress without its text.
std::string ResponsesStreamWriter::Completed() {
  std::string out;
  // An answer without any output still has its (empty) message.
  if (items_.empty()) openMessage(out);
  close(out);
  std::string response;
  writeResponse(response, "completed", true, "");
  Writer done;
  done.BeginObject().Key("response").Raw(response);
  event(out, "response.completed", fieldsOf(done));
  return out;
}

// Ends the stream with the error instead of the output: the response lists no items and no usage,
// even if some text was already streamed.
std::string ResponsesStreamWriter::Failed(std::string_view message) {
  std::string out;
  std::string response;
  writeResponse(response, "failed", false, message);
  Writer failed;
  failed.BeginObject().Key("response").Raw(response);
  event(out, "response.failed", fieldsOf(failed));
  return out;
}

// Prefers the upstream's own counts from the last payload that mentioned usage. The result can
// change while input is still coming in.
proxy::Tokens ResponsesStreamWriter::tokens() const {
  proxy::Tokens t = proxy::ParseTokens(final_usage_);
  const auto generated = static_cast<int64_t>(full_content_.size()) + call_bytes_;
  // The estimate applies only when all parsed counts are zero, and takes four bytes as one token:
  // 10 bytes of text and 8 of arguments give 18 / 4 = 4. The prompt count stays 0, since the
  // prompt is not known here.
  if (t == proxy::Tokens{} && generated > 0) t.completion = generated / 4;
  return t;
}

}  // namespace corvane::api
