#pragma once
// The control API's requests: one JSON object per line,
//   {"v":1,"req":"set","args":["bitrate","auto"],"id":7}
// "v" must be 1; "req" names the request; "args" (optional) is an array of
// strings; "id" (optional) is an integer the answer carries back. Anything
// else in the object is refused, so a misspelt field is not silently ignored.
// Pure: one line in, a request or an error out, no I/O (the fuzz target and
// the unit test link it alone). Also the small writer the answers are built
// with, into a fixed buffer.
#include <cstddef>
#include <cstdint>

enum class ApiVerb : std::uint8_t {
    Help,
    Status,
    Lcd,
    Events,
    Alarms,
    Get,
    Set,
    Press,
    DefaultSet,
    Reboot,
    CodecReboot,
    Update,
    Watch,
    WebCode,
    WebCodeUse,
    WebNote,
    Counters,
};

// Where a request runs: on the API's own thread from snapshots, or on the
// main thread (the supervision loop serves the request queue each pass).
enum class ApiWhere : std::uint8_t { Snapshot, MainThread };

struct ApiVerbInfo {
    const char* name;
    ApiVerb verb;
    std::uint8_t min_args;
    std::uint8_t max_args;
    ApiWhere where;
    const char* usage; // request and arguments, as `help` lists them
};

constexpr std::size_t kApiVersion = 1;
constexpr std::size_t kApiLineMax = 4096; // longest request line
constexpr std::size_t kApiArgMax = 4;     // arguments of a request at most
constexpr std::size_t kApiArgLen = 128;   // bytes of one argument at most

struct ApiRequest {
    const ApiVerbInfo* info = nullptr;
    bool has_id = false;
    std::int64_t id = 0;
    std::size_t argc = 0;
    char args[kApiArgMax][kApiArgLen + 1] = {};
};

// Why a line is refused: a stable code for scripts and a text for people.
struct ApiError {
    const char* code = "";
    const char* error = "";
};

// The table of requests, in the order `help` lists them.
const ApiVerbInfo* pApiVerbs(std::size_t* count);

// Parses one request line (len bytes, no line end). true with *out filled, or
// false with *err set (and out->id / has_id set when the line carried one
// before the fault was found).
bool bApiParse(const char* line, std::size_t len, ApiRequest* out, ApiError* err);

// An answer under construction in a fixed buffer. Once it no longer fits it
// stays cut short and full() says so; text() is always terminated.
class ApiOut {
public:
    ApiOut(char* buf, std::size_t size) : m_buf(buf), m_size(size) {
        if (size > 0)
            buf[0] = '\0';
    }
    void raw(const char* text);
    void raw(const char* text, std::size_t len);
    // A JSON string, quoted and escaped (control bytes as \u00XX).
    void str(const char* text);
    void str(const char* text, std::size_t len);
    void num(std::int64_t value);
    // "key": (with the comma before it unless first)
    void key(const char* name, bool first = false);
    const char* text() const { return m_buf; }
    std::size_t len() const { return m_len; }
    bool full() const { return m_full; }
    void reset() {
        m_len = 0;
        m_full = false;
        if (m_size > 0)
            m_buf[0] = '\0';
    }

private:
    char* m_buf;
    std::size_t m_size;
    std::size_t m_len = 0;
    bool m_full = false;
};

// The one error shape: {"v":1,"ok":false,"error":"...","code":"..."} with the
// request's id where it had one.
std::size_t uApiFormatError(char* buf, std::size_t size, const ApiError& err, bool has_id,
                            std::int64_t id);
// The start of a good answer, {"v":1,"ok":true[,"id":N] ; the caller adds its
// fields and the closing brace.
void vApiBeginOk(ApiOut& out, const ApiRequest& req);
