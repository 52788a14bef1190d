-- wrk script: POST /v1/chat/completions with a ~1 KB body, optionally streamed.
-- Environment: BENCH_KEY (Bearer key, may be empty), BENCH_MODEL, BENCH_STREAM=1 for
-- "stream": true, BENCH_CHUNKS (content chunks the fake upstream sends).
-- Prints one line "WRK key=value ..." that bench/run.sh reads; "sent" counts requests written,
-- answered or not, so that it bounds what a proxy may have logged.

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

local function body()
  local model = os.getenv("BENCH_MODEL") or "gpt-bench"
  local stream = os.getenv("BENCH_STREAM") == "1"
  local head = '{"model":"' .. model .. '","stream":' .. (stream and "true" or "false")
  if stream then
    head = head .. ',"bench_chunks":' .. (os.getenv("BENCH_CHUNKS") or "20")
  end
  head = head .. ',"temperature":0.7,"max_tokens":256,"messages":['
    .. '{"role":"system","content":"You are a helpful assistant. Answer briefly and precisely."},'
    .. '{"role":"user","content":"'
  local tail = '"}]}'
  local question = "Explain how a reverse proxy keeps upstream connections alive and why that "
    .. "matters for latency. "
  local text = ""
  while #head + #text + #tail < 1024 do
    text = text .. question
  end
  text = text:sub(1, 1024 - #head - #tail)
  return head .. text .. tail
end

function init(args)
  sent = 0
  local headers = { ["Content-Type"] = "application/json" }
  local key = os.getenv("BENCH_KEY")
  if key and key ~= "" then
    headers["Authorization"] = "Bearer " .. key
  end
  req = wrk.format("POST", "/v1/chat/completions", headers, body())
end

function request()
  sent = sent + 1
  return req
end

function done(summary, latency, requests)
  local total_sent = 0
  for _, t in ipairs(threads) do
    total_sent = total_sent + (t:get("sent") or 0)
  end
  local e = summary.errors
  io.write(string.format(
    "WRK requests=%d sent=%d duration_us=%d p50_us=%d p99_us=%d max_us=%d "
      .. "err_connect=%d err_read=%d err_write=%d err_status=%d err_timeout=%d\n",
    summary.requests, total_sent, summary.duration, latency:percentile(50),
    latency:percentile(99), latency.max, e.connect, e.read, e.write, e.status, e.timeout))
end
