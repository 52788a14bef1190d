/*
 * Translates OpenAI chat requests into Gemini requests, and Gemini answers and stream events back.
 * A request is first read into a ChatRequest, whose Contents hold Parts, and the body is put
 * together only after that, so a member of the wrong type ends in an error and no body. Answers go
 * through readAnswer into an Answer before they are written; what readAnswer cannot read is handed
 * on undecoded. GeminiStreamReader cuts a stream into lines and carries the role, call numbering,
 * text and last usage from event to event, so it serves one stream, with Feed in arrival order and
 * Finish last.
 */
#include "proxy/providers/gemini_wire.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "proxy/json_members.hpp"

namespace corvane::proxy {
namespace {

using corvane::json::Array;
using corvane::json::Document;
using corvane::json::Kind;
using corvane::json::MemberError;
using corvane::json::Object;
using corvane::json::Value;
using corvane::json::Writer;

// --- reading the OpenAI request --------------------------------------------------------------

// One part of a Gemini content: text, inline data (an image from a data: URL), a function call
// of the model or the response to one.
struct Part {
  // The kind decides which of the members below writeParts looks at; a default Part is an empty
  // text.
  enum class Kind { kText, kInlineData, kFunctionCall, kFunctionResponse };
  std::string text{};
  std::string mime_type{};  // inline data
  std::string data{};       // inline data, base64
  std::string name{};       // function call or response
  std::string json{};       // compact JSON object: call arguments or response
  Kind kind = Kind::kText;
};

// One turn of the conversation, with the role "user" or "model" and its parts in the order they
// are written.
struct Content {
  std::string role;
  std::vector<Part> parts;
};

Error badRequest(std::string_view what) { return Error::Invalid(std::string(what)); }

// "data:<mime>;base64,<data>" as an inline-data part.
Result<Part> dataURLPart(std::string_view url) {
  constexpr std::string_view kData = "data:";
  constexpr std::string_view kBase64 = ";base64,";
  // In "data:image/png;base64,QUJD" the marker is at 14, so the type is the 9 characters from 5
  // and the data starts at 22. A marker at 5 would mean an empty type and is refused.
  const size_t marker = url.find(kBase64);
  if (!url.starts_with(kData) || marker == std::string_view::npos || marker <= kData.size()) {
    return std::unexpected(badRequest("only images given as base64 data: URLs are supported"));
  }
  Part p;
  p.kind = Part::Kind::kInlineData;
  p.mime_type = url.substr(kData.size(), marker - kData.size());
  // Passed on as it stands; the base64 is neither decoded nor checked here.
  p.data = url.substr(marker + kBase64.size());
  return p;
}

// The URL of an "image_url" part: {"url": "..."} or, as some clients send it, the text itself.
Result<std::string_view> imageURL(const Object& part) {
  // The result is a view into the request's document, so it must be used or copied while that
  // document lives.
  auto member = part.Find("image_url");
  if (!member) return std::unexpected(MemberError("image_url", badRequest("missing")));
  if (member->kind() == Kind::kString) return member->String();
  auto obj = member->AsObject();
  if (!obj) return std::unexpected(MemberError("image_url", obj.error()));
  auto url = obj->GetString("url");
  // Two different failures: the outer check catches a "url" of the wrong type, the next one a
  // "url" that is not there.
  if (!url) return std::unexpected(MemberError("image_url", url.error()));
  if (!*url) return std::unexpected(MemberError("image_url", badRequest("missing url")));
  return **url;
}

// A message "content": a text (null reads as empty) or a list of content parts. Adjacent text
// parts are joined with a line feed into one Gemini part.
Result<std::vector<Part>> readContent(const Object& message) {
  std::vector<Part> parts;
  auto member = message.Find("content");
  // One empty text part and not an empty list, so a message without content still has a part to
  // send. readChatRequest looks for just this part when an assistant message only calls tools.
  if (!member || member->IsNull()) return std::vector<Part>{Part{}};
  if (member->kind() == Kind::kString) {
    parts.push_back(Part{.text = std::string(*member->String())});
    return parts;
  }
  auto list = member->AsArray();
  if (!list) return std::unexpected(MemberError("content", list.error()));
  // True only while the previous item was a text. Texts "a" and "b", an image, then text "c" give
  // three parts: "a\nb", the image and "c".
  bool last_text = false;
  for (Value item : *list) {
    auto part = item.AsObject();
    if (!part) return std::unexpected(MemberError("content", part.error()));
    auto type = part->GetString("type");
    if (!type) return std::unexpected(MemberError("content", type.error()));
    const std::string_view t = type->value_or("");
    if (t == "text") {
      auto text = part->GetString("text");
      if (!text) return std::unexpected(MemberError("content", text.error()));
      if (last_text) {
        parts.back().text.append("\n").append(text->value_or(""));
      } else {
        parts.push_back(Part{.text = std::string(text->value_or(""))});
      }
      last_text = true;
    } else if (t == "image_url") {
      auto url = imageURL(*part);
      if (!url) return std::unexpected(MemberError("content", url.error()));
      auto inline_part = dataURLPart(*url);
      if (!inline_part) return std::unexpected(MemberError("content", inline_part.error()));
      parts.push_back(std::move(*inline_part));
      last_text = false;
    } else {
      // An unknown part type fails the request, so that no content is silently lost on the way.
      return std::unexpected(MemberError(
          "content", badRequest("unsupported content part type \"" + std::string(t) + "\"")));
    }
  }
  // An empty list reads like null content.
  if (parts.empty()) parts.push_back(Part{});
  return parts;
}

// The joined text of parts, for a system message.
std::string joinedText(const std::vector<Part>& parts) {
  std::string out;
  for (const Part& p : parts) {
    if (p.kind != Part::Kind::kText) continue;
    // The line feed is added only once there is text before it, so leading empty parts leave no
    // blank lines.
    if (!out.empty()) out.push_back('\n');
    out.append(p.text);
  }
  return out;
}

// The request between reading and writing. A number left at 0 means not given, and `tools` and
// `tool_config` are already finished JSON, to be inserted raw and not quoted.
struct ChatRequest {
  std::string model;
  std::vector<Content> contents;
  std::string system;
  int64_t max_tokens = 0;
  double temperature = 0;
  double top_p = 0;
  int64_t top_k = 0;
  std::string tools;        // compact "tools" member value for Gemini, "" when none
  std::string tool_config;  // compact "toolConfig" member value, "" when none
};

// `raw` as a compact JSON object: a text holding an object (call arguments), an object, or, for
// anything else, {"content": raw} (a tool result that is not an object).
std::string asObject(std::string_view raw) {
  auto doc = Document::Parse(raw);
  // Parsing and writing again makes the object compact. A list such as [1,2] is valid JSON but no
  // object, so it ends up as the text in {"content":"[1,2]"}.
  if (doc && doc->Root().kind() == Kind::kObject) return doc->Root().ToJSON();
  Writer w;
  w.BeginObject().Key("content").String(raw).EndObject();
  return w.str();
}

// The function calls of an assistant message's "tool_calls", remembering each call's name
// under its id for the tool messages that answer it.
Result<void> readToolCalls(const Object& message, std::vector<Part>& parts,
                           std::vector<std::pair<std::string, std::string>>& names) {
  auto calls = message.GetArray("tool_calls");
  if (!calls) return Fail(calls.error());
  // A message without "tool_calls" is an ordinary answer, not an error.
  if (!*calls) return Ok();
  for (Value item : **calls) {
    auto call = item.AsObject();
    if (!call) return Fail(MemberError("tool_calls", call.error()));
    auto id = call->GetString("id");
    auto fn = call->GetObject("function");
    if (!id || !fn || !*fn)
      return Fail(MemberError("tool_calls", badRequest("expected a function call with an id")));
    auto name = (*fn)->GetString("name");
    auto args = (*fn)->GetString("arguments");
    if (!name || !args)
      return Fail(MemberError("tool_calls", badRequest("expected function name and arguments")));
    Part p;
    p.kind = Part::Kind::kFunctionCall;
    p.name = name->value_or("");
    const std::string_view a = args->value_or("");
    // Empty arguments must be replaced before asObject, which would wrap them as {"content":""}
    // and so invent an argument.
    p.json = asObject(a.empty() ? "{}" : a);
    // Tool messages carry only the id, while Gemini's response needs the function's name; this
    // list is the link between them. It is filled in message order, so a call must come before its
    // result.
    names.emplace_back(std::string(id->value_or("")), p.name);
    parts.push_back(std::move(p));
  }
  return Ok();
}

// "tools" (function declarations) and "tool_choice" in Gemini's form.
Result<void> readTools(const Object& root, ChatRequest& req) {
  auto tools = root.GetArray("tools");
  if (!tools) return Fail(tools.error());
  // An empty list is treated like an absent one, and no "tools" member is written.
  if (*tools && (*tools)->size() > 0) {
    Writer w;
    // The functions share a single entry: [{"functionDeclarations":[...]}].
    w.BeginArray().BeginObject().Key("functionDeclarations").BeginArray();
    for (Value item : **tools) {
      auto tool = item.AsObject();
      if (!tool) return Fail(MemberError("tools", tool.error()));
      auto fn = tool->GetObject("function");
      if (!fn) return Fail(MemberError("tools", fn.error()));
      if (!*fn) return Fail(MemberError("tools", badRequest("only function tools are supported")));
      auto name = (*fn)->GetString("name");
      auto description = (*fn)->GetString("description");
      if (!name || !description)
        return Fail(MemberError("tools", badRequest("expected function name and description")));
      w.BeginObject();
      if (description->value_or("") != "") w.Key("description").String(**description);
      w.Key("name").String(name->value_or(""));
      // JSON Schema as clients write it (additionalProperties, $defs, ...) is taken as it is.
      if (auto params = (*fn)->Find("parameters"); params && !params->IsNull()) {
        w.Key("parametersJsonSchema");
        params->WriteTo(w);
      }
      w.EndObject();
    }
    w.EndArray().EndObject().EndArray();
    req.tools = w.str();
  }
  auto choice = root.Find("tool_choice");
  if (!choice || choice->IsNull()) return Ok();
  std::string mode;
  std::string only;
  if (choice->kind() == Kind::kString) {
    const std::string_view c = *choice->String();
    if (c == "none") mode = "NONE";
    if (c == "auto") mode = "AUTO";
    if (c == "required") mode = "ANY";
    // A mode still empty here means the text was none of the three words.
    if (mode.empty())
      return Fail(MemberError("tool_choice", badRequest("expected none, auto or required")));
  } else {
    auto obj = choice->AsObject();
    if (!obj) return Fail(MemberError("tool_choice", obj.error()));
    auto fn = obj->GetObject("function");
    // The conditional only avoids looking into a function that is absent or of the wrong type; the
    // empty result it gives then never passes as a name.
    auto name = fn && *fn ? (*fn)->GetString("name") : Result<std::optional<std::string_view>>();
    if (!fn || !*fn || !name || !*name) {
      return Fail(MemberError("tool_choice", badRequest("expected a function name")));
    }
    // Naming one function means it has to be called: mode ANY makes a call compulsory, and the
    // allowed names narrow it down to this one.
    mode = "ANY";
    only = **name;
  }
  Writer w;
  w.BeginObject().Key("functionCallingConfig").BeginObject();
  // Written only for a named function; the plain words set a mode alone.
  if (!only.empty()) w.Key("allowedFunctionNames").BeginArray().String(only).EndArray();
  w.Key("mode").String(mode);
  w.EndObject().EndObject();
  req.tool_config = w.str();
  return Ok();
}

// Fills a ChatRequest from the root members, then the tools, then the messages in order. The first
// error ends the reading, wrapped with the member it was found in where that is nested.
Result<ChatRequest> readChatRequest(std::string_view body) {
  auto doc = Document::Parse(body);
  if (!doc) return std::unexpected(doc.error());
  auto root = doc->Root().AsObject();
  if (!root) return std::unexpected(root.error());
  ChatRequest req;
  bool stream = false;  // read for its type only
  // The list is built before the loop runs, so all six members are read, and the first error in
  // this order is the one returned.
  for (Result<void> read :
       {readInto(root->GetString("model"), req.model), readInto(root->GetBool("stream"), stream),
        readInto(root->GetInt("max_tokens"), req.max_tokens),
        readInto(root->GetDouble("temperature"), req.temperature),
        readInto(root->GetDouble("top_p"), req.top_p),
        readInto(root->GetInt("top_k"), req.top_k)}) {
    if (!read) return std::unexpected(read.error());
  }
  if (auto tools = readTools(*root, req); !tools) return std::unexpected(tools.error());

  auto messages = root->GetArray("messages");
  if (!messages) return std::unexpected(messages.error());
  // Without messages the contents stay empty, which translateOpenAIToGemini writes as null.
  if (!*messages) return req;
  std::vector<std::pair<std::string, std::string>> call_names;  // tool call id -> function
  for (Value item : **messages) {
    auto message = item.AsObject();
    if (!message) return std::unexpected(MemberError("messages", message.error()));
    auto role = message->GetString("role");
    if (!role) return std::unexpected(MemberError("messages", role.error()));
    // Read before the role is looked at, so content of a bad shape fails the request even in a
    // message whose role is dropped.
    auto parts = readContent(*message);
    if (!parts) return std::unexpected(MemberError("messages", parts.error()));
    // Roles compare exactly: anything but these four ("USER", "developer") is dropped.
    const std::string_view r = role->value_or("");
    if (r == "system") {
      req.system = joinedText(*parts);
    } else if (r == "user") {
      req.contents.push_back(Content{"user", std::move(*parts)});
    } else if (r == "assistant") {
      std::vector<Part> calls;
      if (auto read = readToolCalls(*message, calls, call_names); !read) {
        return std::unexpected(MemberError("messages", read.error()));
      }
      // A message that only calls tools has no text part.
      if (!calls.empty() && parts->size() == 1 && parts->front().kind == Part::Kind::kText &&
          parts->front().text.empty()) {
        // Removes the empty part that readContent puts in for null or empty content; otherwise the
        // turn would open with an empty text before its calls.
        parts->clear();
      }
      // The text stays in front of the calls.
      for (Part& c : calls) parts->push_back(std::move(c));
      req.contents.push_back(Content{"model", std::move(*parts)});
    } else if (r == "tool") {
      auto id = message->GetString("tool_call_id");
      if (!id) return std::unexpected(MemberError("messages", id.error()));
      Part p;
      p.kind = Part::Kind::kFunctionResponse;
      // The search runs to the end without stopping, so if an id was used twice, the latest call
      // gives the name.
      for (const auto& [call_id, name] : call_names) {
        if (call_id == id->value_or("")) p.name = name;
      }
      // A result for no call this conversation made has nothing to answer: dropped.
      if (p.name.empty()) continue;
      // Only the texts of the result are kept, and a result that is a JSON object is passed as
      // that object.
      p.json = asObject(joinedText(*parts));
      // The answers to one turn's calls travel together in one content.
      const bool joins = !req.contents.empty() && req.contents.back().role == "user" &&
                         !req.contents.back().parts.empty() &&
                         req.contents.back().parts.back().kind == Part::Kind::kFunctionResponse;
      // Two tool messages in a row give one content with two responses. After a user message the
      // last part is a text or an image, so a response there starts a content of its own.
      if (joins) {
        req.contents.back().parts.push_back(std::move(p));
      } else {
        req.contents.push_back(Content{"user", {std::move(p)}});
      }
    }
  }
  return req;
}

// --- writing the Gemini request --------------------------------------------------------------

void writeParts(Writer& w, const std::vector<Part>& parts) {
  w.Key("parts").BeginArray();
  for (const Part& p : parts) {
    w.BeginObject();
    switch (p.kind) {
      case Part::Kind::kText:
        w.Key("text").String(p.text);
        break;
      case Part::Kind::kInlineData:
        w.Key("inlineData").BeginObject();
        w.Key("mimeType").String(p.mime_type);
        w.Key("data").String(p.data);
        w.EndObject();
        break;
      case Part::Kind::kFunctionCall:
        // Inserted raw, which needs p.json to be valid JSON already; asObject sees to that for
        // calls and responses alike.
        w.Key("functionCall").BeginObject().Key("name").String(p.name).Key("args").Raw(p.json);
        w.EndObject();
        break;
      case Part::Kind::kFunctionResponse:
        w.Key("functionResponse").BeginObject().Key("name").String(p.name);
        w.Key("response").Raw(p.json).EndObject();
        break;
    }
    w.EndObject();
  }
  w.EndArray();
}

void writeContent(Writer& w, std::string_view role, const std::vector<Part>& parts) {
  w.BeginObject();
  // The system instruction is written without a role and passes an empty one.
  if (!role.empty()) w.Key("role").String(role);
  writeParts(w, parts);
  w.EndObject();
}

// --- reading Gemini answers ------------------------------------------------------------------

struct FunctionCall {
  std::string name;
  std::string args;  // compact JSON
};

struct Candidate {
  std::string text;  // the texts of all parts, joined
  // Gemini's own word, such as "STOP", until finishReason maps it.
  std::string finish_reason;
  std::vector<FunctionCall> calls;
};

// The token counts as Gemini reports them, with 0 also for those it leaves out. The `think` count
// is included in `details`.
struct Usage {
  int64_t prompt = 0;
  int64_t candidates = 0;
  int64_t total = 0;
  int64_t think = 0;    // tokenCount of the "THINK" details
  int64_t details = 0;  // tokenCount of all details
};

// Owns its texts, so it can outlive the JSON it was read from. No `usage` means the answer had no
// "usageMetadata", and then none is written for the client.
struct Answer {
  std::vector<Candidate> candidates;
  std::optional<Usage> usage;
};

// False means a member has the wrong type; `out` may then be half filled, and readAnswer discards
// the whole answer.
bool readCandidate(Value v, Candidate& out) {
  auto obj = v.AsObject();
  if (!obj) return false;
  std::string_view reason;
  if (!readOpt(obj->GetString("finishReason"), reason)) return false;
  out.finish_reason = reason;
  int64_t index = 0;  // read for its type only
  if (!readOpt(obj->GetInt("index"), index)) return false;
  auto content = obj->GetObject("content");
  if (!content) return false;
  // A candidate may come without content, for instance with only a finish reason.
  if (!*content) return true;
  auto parts = (*content)->GetArray("parts");
  if (!parts) return false;
  if (!*parts) return true;
  for (Value p : **parts) {
    auto part = p.AsObject();
    if (!part) return false;
    std::string_view text;
    if (!readOpt(part->GetString("text"), text)) return false;
    // Text is joined over the parts with no separator; a part without text, such as a function
    // call, adds nothing.
    out.text.append(text);
    auto call = part->GetObject("functionCall");
    if (!call) return false;
    if (*call) {
      std::string_view name;
      if (!readOpt((*call)->GetString("name"), name)) return false;
      auto args = (*call)->Find("args");
      // Missing or null arguments become "{}", so the client still gets JSON to parse.
      out.calls.push_back(
          FunctionCall{std::string(name), args && !args->IsNull() ? args->ToJSON() : "{}"});
    }
  }
  return true;
}

// A new id for a tool call: "call_" and 24 hexadecimal digits.
std::string callID() {
  static std::atomic<uint64_t> fallback{0};
  auto hex = common::RandomHex(12);
  // Twelve random bytes give the 24 digits. If they cannot be had, the ids count up as "call_1",
  // "call_2" and so on; the atomic counter keeps them distinct within the process across threads.
  return "call_" + (hex ? *hex : std::to_string(++fallback));
}

// The tool_calls list of a message or delta; `first_index` numbers them within a stream.
void writeToolCalls(Writer& w, const std::vector<FunctionCall>& calls, int64_t* first_index) {
  w.Key("tool_calls").BeginArray();
  for (const FunctionCall& c : calls) {
    w.BeginObject();
    // The arguments are written as a text that holds JSON, as OpenAI clients expect, whereas
    // Gemini has them as an object.
    w.Key("function").BeginObject().Key("arguments").String(c.args).Key("name").String(c.name);
    w.EndObject();
    w.Key("id").String(callID());
    // Counted on through the pointer: if one event brings two calls, 0 and 1, the next event's
    // call gets 2. A whole message passes null and has no index.
    if (first_index) w.Key("index").Int((*first_index)++);
    w.Key("type").String("function");
    w.EndObject();
  }
  w.EndArray();
}

// A model that called tools stopped to have them run.
std::string finishReason(const Candidate& c, bool streamed, bool called) {
  std::string reason = mapFinishReason(c.finish_reason, streamed);
  // Only "stop" is replaced. A "length" stays even with calls, so the client can tell that the
  // answer was cut off.
  return called && reason == "stop" ? "tool_calls" : reason;
}

bool readUsage(const Object& obj, Usage& out) {
  if (!readOpt(obj.GetInt("promptTokenCount"), out.prompt) ||
      !readOpt(obj.GetInt("candidatesTokenCount"), out.candidates) ||
      !readOpt(obj.GetInt("totalTokenCount"), out.total)) {
    return false;
  }
  auto details = obj.GetArray("candidatesTokensDetails");
  if (!details) return false;
  if (!*details) return true;
  for (Value d : **details) {
    auto detail = d.AsObject();
    if (!detail) return false;
    std::string_view modality;
    int64_t count = 0;
    if (!readOpt(detail->GetString("modality"), modality) ||
        !readOpt(detail->GetInt("tokenCount"), count)) {
      return false;
    }
    // Details of THINK 30 and another kind 12 give details 42 and think 30.
    out.details += count;
    if (modality == "THINK") out.think += count;
  }
  return true;
}

// A Gemini answer or stream event; nullopt when it is not a JSON object of that shape.
std::optional<Answer> readAnswer(std::string_view body) {
  auto doc = Document::Parse(body);
  if (!doc) return std::nullopt;
  auto root = doc->Root().AsObject();
  if (!root) return std::nullopt;
  Answer out;
  auto candidates = root->GetArray("candidates");
  if (!candidates) return std::nullopt;
  if (*candidates) {
    for (Value c : **candidates) {
      // The candidate is added first and filled in place; one bad candidate fails the answer, so a
      // partly read one is never used.
      if (!readCandidate(c, out.candidates.emplace_back())) return std::nullopt;
    }
  }
  auto usage = root->GetObject("usageMetadata");
  if (!usage) return std::nullopt;
  if (*usage) {
    // Set even for an empty object, which then counts as usage of zeros and not as no usage.
    out.usage.emplace();
    if (!readUsage(**usage, *out.usage)) return std::nullopt;
  }
  return out;
}

int64_t unixMillis(const WallClock& now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

// Both values come from one clock reading: 1700000000123 ms gives created 1700000000 and id
// "chatcmpl-1700000000123". A stream's chunks each take their own reading.
void writeHeader(Writer& w, std::string_view object, std::string_view model, int64_t ms) {
  w.Key("created").Int(ms / 1000);
  w.Key("id").String("chatcmpl-" + std::to_string(ms));
  w.Key("model").String(model);
  w.Key("object").String(object);
}

// Writes the chunk for `answer` and gives the delta text; nullopt without candidates.
std::optional<std::string> writeChunk(const Answer& answer, std::string_view model,
                                      const WallClock& now, std::string* text,
                                      GeminiStreamState* calls) {
  // An event with usage but no candidates gives no chunk; the stream reader has already kept its
  // payload by then.
  if (answer.candidates.empty()) return std::nullopt;
  // Streams carry the first candidate only, under index 0.
  const Candidate& c = answer.candidates.front();
  GeminiStreamState single;
  // Without a stream's state a local one is used, so the calls of this single chunk are numbered
  // from 0.
  GeminiStreamState& seen = calls ? *calls : single;
  const bool has_calls = !c.calls.empty();
  Writer w;
  w.BeginObject().Key("choices").BeginArray().BeginObject();
  w.Key("delta").BeginObject().Key("content").String(c.text);
  // The role goes out once, with the stream's first chunk, and not at all when there is no stream
  // state.
  if (calls && !seen.role_sent) {
    w.Key("role").String("assistant");
    seen.role_sent = true;
  }
  if (has_calls) writeToolCalls(w, c.calls, &seen.count);
  w.EndObject();
  // Must follow writeToolCalls, which raises the count. As the count lasts over the stream, a call
  // in one event and "STOP" in a later one still end as "tool_calls".
  const std::string reason = finishReason(c, /*streamed=*/true, seen.count > 0);
  // Left out while the stream goes on, since mapFinishReason gives an empty text for a missing
  // reason.
  if (!reason.empty()) w.Key("finish_reason").String(reason);
  w.Key("index").Int(0);
  w.EndObject().EndArray();
  writeHeader(w, "chat.completion.chunk", model, unixMillis(now));
  if (answer.usage) {
    w.Key("usage").BeginObject();
    w.Key("completion_tokens").Int(answer.usage->candidates);
    w.Key("prompt_tokens").Int(answer.usage->prompt);
    w.Key("total_tokens").Int(answer.usage->prompt + answer.usage->candidates);
    w.EndObject();
  }
  w.EndObject();
  if (text) text->append(c.text);
  return w.str();
}

bool unreserved(unsigned char c) {
  // The characters a URL may hold unescaped, compared as ASCII ranges so that the locale has no
  // say, as it would with isalnum.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

// Gives the Gemini body together with the model name, which the body itself does not contain.
Result<GeminiRequest> translateOpenAIToGemini(std::string_view body) {
  auto req = readChatRequest(body);
  if (!req) return std::unexpected(req.error().Wrap("failed to parse request"));

  Writer w;
  w.BeginObject().Key("contents");
  if (req->contents.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Content& c : req->contents) writeContent(w, c.role, c.parts);
    w.EndArray();
  }
  if (!req->system.empty()) {
    w.Key("systemInstruction");
    writeContent(w, "", {Part{.text = req->system}});
  }
  // The object is written only when at least one member will be in it; each needs a value above 0.
  if (req->max_tokens > 0 || req->temperature > 0 || req->top_p > 0 || req->top_k > 0) {
    w.Key("generationConfig").BeginObject();
    if (req->max_tokens > 0) w.Key("maxOutputTokens").Int(req->max_tokens);
    if (req->temperature > 0) w.Key("temperature").Double(req->temperature);
    if (req->top_p > 0) w.Key("topP").Double(req->top_p);
    if (req->top_k > 0) w.Key("topK").Int(req->top_k);
    w.EndObject();
  }
  // Both texts were written as JSON by readTools; as strings they would arrive quoted.
  if (!req->tools.empty()) w.Key("tools").Raw(req->tools);
  if (!req->tool_config.empty()) w.Key("toolConfig").Raw(req->tool_config);
  w.EndObject();
  // The writer reports its failure only here, so the calls above need no checks.
  auto out = w.Finish();
  if (!out) return std::unexpected(out.error().Wrap("failed to marshal gemini request"));
  return GeminiRequest{std::move(*out), std::move(req->model)};
}

std::string mapFinishReason(std::string_view gemini, bool streamed) {
  // In a stream no reason means the model is still writing, so nothing is reported; a whole answer
  // is over in any case and counts as "stop".
  if (gemini.empty()) return streamed ? "" : "stop";
  if (gemini == "STOP") return "stop";
  if (gemini == "MAX_TOKENS") return "length";
  static constexpr std::string_view kFiltered[] = {"SAFETY", "RECITATION", "BLOCKLIST",
                                                   "PROHIBITED_CONTENT", "SPII"};
  for (std::string_view f : kFiltered) {
    if (gemini == f) return "content_filter";
  }
  // A reason not known here is passed on in lower case, so "OTHER" becomes "other".
  std::string lower(gemini);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string translateGeminiToOpenAI(std::string_view body, std::string_view model,
                                    const WallClock& now) {
  auto answer = readAnswer(body);
  // A body that is not a Gemini answer goes back unchanged, so the client sees what the upstream
  // sent.
  if (!answer) return std::string(body);
  Writer w;
  w.BeginObject().Key("choices").BeginArray();
  // Unlike a stream, a whole answer keeps all its candidates, numbered by their position in the
  // list.
  for (size_t i = 0; i < answer->candidates.size(); ++i) {
    const Candidate& c = answer->candidates[i];
    w.BeginObject();
    w.Key("finish_reason").String(finishReason(c, /*streamed=*/false, !c.calls.empty()));
    w.Key("index").Int(static_cast<int64_t>(i));
    w.Key("message").BeginObject().Key("content").String(c.text).Key("role").String("assistant");
    if (!c.calls.empty()) writeToolCalls(w, c.calls, nullptr);
    w.EndObject().EndObject();
  }
  w.EndArray();
  writeHeader(w, "chat.completion", model, unixMillis(now));
  if (const auto& u = answer->usage) {
    w.Key("usage").BeginObject();
    w.Key("completion_tokens").Int(u->candidates);
    // Reasoning tokens are reported only when Gemini listed some.
    if (u->think > 0) {
      w.Key("completion_tokens_details").BeginObject().Key("reasoning_tokens").Int(u->think);
      w.EndObject();
    }
    w.Key("prompt_tokens").Int(u->prompt);
    // The upstream's own total goes first. Without one, prompt 10 and candidates 5 give 15.
    w.Key("total_tokens").Int(u->total != 0 ? u->total : u->prompt + u->candidates);
    w.EndObject();
  }
  w.EndObject();
  return w.str();
}

std::optional<std::string> translateGeminiChunkToOpenAI(std::string_view chunkData,
                                                        std::string_view model,
                                                        const WallClock& now) {
  auto answer = readAnswer(chunkData);
  if (!answer) return std::string(chunkData);
  // Each call stands alone: no role is written, and tool calls are numbered from 0 again.
  return writeChunk(*answer, model, now, nullptr, nullptr);
}

proxy::Tokens parseGeminiUsage(std::string_view body) {
  auto answer = readAnswer(body);
  // An unreadable body and one without usage both count as zero tokens.
  if (!answer || !answer->usage) return {};
  // An upstream's negative count is no count: it must not lower a key's token or cost figures.
  const auto count = [](int64_t n) { return std::max<int64_t>(n, 0); };
  // The details break the output down and may hold thinking tokens that the candidates count
  // lacks, so the larger is taken and not the sum: candidates 12 and details 42 give 42.
  return proxy::Tokens{count(answer->usage->prompt),
                       count(std::max(answer->usage->candidates, answer->usage->details)), 0};
}

std::string percentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Made unsigned first, as a negative char would give a negative index into kHex below.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high half of the byte, then the low half: a slash, 0x2F, becomes "%2F". A character of
      // several bytes is escaped byte by byte.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string geminiURL(std::string_view base_url, std::string_view model, std::string_view key,
                      bool stream) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  // Trailing slashes are gone by now, so exactly one stands before "models".
  std::string url(base_url);
  // Escaping keeps the model one path segment: "a/b" becomes "a%2Fb".
  url.append("/models/").append(percentEscape(model));
  // "alt=sse" asks for server-sent events, the "data:" lines GeminiStreamReader takes apart.
  url.append(stream ? ":streamGenerateContent?alt=sse&key=" : ":generateContent?key=");
  url.append(percentEscape(key));
  return url;
}

// --- GeminiStreamReader ----------------------------------------------------------------------

GeminiStreamReader::GeminiStreamReader(std::string model, WallClock now)
    : model_(std::move(model)), now_(std::move(now)) {}

void GeminiStreamReader::Feed(std::string_view bytes, std::string& out) {
  // A chunk may end in the middle of a line; lines_ holds the beginning until the rest arrives.
  lines_.Feed(bytes, [&](std::string_view text) {
    line(text, out);
    return true;
  });
}

void GeminiStreamReader::Finish(std::string& out) {
  // A stream may end without a last line feed; what is left is handled as a line, or its final
  // event would be lost.
  const std::string rest = lines_.TakeRest();
  if (!rest.empty()) line(rest, out);
}

void GeminiStreamReader::line(std::string_view text, std::string& out) {
  const auto event = EventPayload(text);
  // Lines without a payload and the "[DONE]" mark produce no output here.
  if (!event || event->empty() || *event == "[DONE]") return;
  const std::string_view payload = *event;
  // Kept before the event is decoded, so usage is noted even when the event yields no chunk. Only
  // the text is stored; parsing waits until the usage is asked for.
  if (payload.find("\"usageMetadata\"") != std::string_view::npos) last_usage_.assign(payload);
  if (auto answer = readAnswer(payload)) {
    const std::optional<std::string> chunk =
        writeChunk(*answer, model_, now_, &content_, &stream_);
    // The blank line ends the event for the client.
    if (chunk) out.append("data: ").append(*chunk).append("\n\n");
    return;
  }
  // Passed on as it came, like any undecodable payload. A carriage return ends a line for the
  // client's event reader, so a payload holding one goes out as one data line per piece
  // between them (the client joins them with line feeds): it stays one event, and what
  // follows a carriage return cannot pose as a field of its own.
  for (std::string_view rest = payload;;) {
    // A payload "a\rb" goes out as "data: a", "data: b" and a blank line. When no carriage return
    // is left, substr takes all the rest and the loop ends.
    const size_t cr = rest.find('\r');
    out.append("data: ").append(rest.substr(0, cr)).append("\n");
    if (cr == std::string_view::npos) break;
    rest.remove_prefix(cr + 1);
  }
  // Closes the event after its last piece; sooner, it would split the payload into several events.
  out.append("\n");
}

}  // namespace corvane::proxy
