// The control API's request parser and answer writer.
#include "core/api_request.h"

#include <cstdio>
#include <cstring>

namespace {

// Matched against "req" by exact, case-sensitive comparison in bApiParse. min_args and max_args
// bound the argument count, and `where` decides whether handle answers at once or queues the
// request for the main thread. pApiVerbs hands out this array as it stands, so `help` lists the
// requests in this order. press allows 1 to 3 arguments so that "BUTTON hold MS" fits.
constexpr ApiVerbInfo kVerbs[] = {
    {"help", ApiVerb::Help, 0, 0, ApiWhere::Snapshot, "help"},
    {"status", ApiVerb::Status, 0, 0, ApiWhere::Snapshot, "status"},
    {"lcd", ApiVerb::Lcd, 0, 0, ApiWhere::Snapshot, "lcd"},
    {"events", ApiVerb::Events, 0, 1, ApiWhere::Snapshot, "events [SINCE]"},
    {"alarms", ApiVerb::Alarms, 0, 0, ApiWhere::Snapshot, "alarms"},
    {"get", ApiVerb::Get, 0, 1, ApiWhere::MainThread, "get [NAME]"},
    {"set", ApiVerb::Set, 2, 2, ApiWhere::MainThread, "set NAME VALUE"},
    {"press", ApiVerb::Press, 1, 3, ApiWhere::MainThread, "press BUTTON [hold MS]"},
    {"default-set", ApiVerb::DefaultSet, 0, 0, ApiWhere::MainThread, "default-set"},
    {"reboot", ApiVerb::Reboot, 0, 0, ApiWhere::MainThread, "reboot"},
    {"codec-reboot", ApiVerb::CodecReboot, 0, 0, ApiWhere::MainThread, "codec-reboot"},
    {"update", ApiVerb::Update, 2, 2, ApiWhere::MainThread, "update KERNEL ARCHIVE"},
    {"watch", ApiVerb::Watch, 0, 0, ApiWhere::Snapshot, "watch"},
    {"web-code", ApiVerb::WebCode, 0, 0, ApiWhere::Snapshot, "web-code"},
    {"web-code-use", ApiVerb::WebCodeUse, 1, 1, ApiWhere::Snapshot, "web-code-use CODE"},
    {"web-note", ApiVerb::WebNote, 2, 2, ApiWhere::Snapshot, "web-note WHAT CLIENT"},
    {"counters", ApiVerb::Counters, 0, 0, ApiWhere::Snapshot, "counters"},
};

// A strict reader of the one object a line holds.
struct Reader {
    const char* p;
    const char* end;

    // Skips JSON whitespace. Every token reader calls it first, so whitespace may sit between any
    // two tokens.
    void ws() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
            ++p;
    }
    // On false, p is left on the first non-blank byte, so the caller can try another character
    // next, as the parser does with '}' and then ','.
    bool eat(char c) {
        ws();
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
    int hex(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    // A string into out (size bytes with the terminator); false when it is
    // not one, *too_long when it does not fit.
    bool string(char* out, std::size_t size, bool* too_long) {
        // The string keeps being scanned after it stops fitting, up to its closing quote, so the
        // reader stays in step with the rest of the line. The return is still true; out then holds
        // the first size-1 bytes, and the caller must look at *too_long. For example, with size 16
        // a 20-byte key keeps 15 bytes and sets *too_long. n never passes size-1, so the
        // terminator always fits.
        ws();
        if (p >= end || *p != '"')
            return false;
        ++p;
        std::size_t n = 0;
        auto put = [&](unsigned char c) {
            if (n + 1 < size)
                out[n++] = static_cast<char>(c);
            else
                *too_long = true;
        };
        while (p < end) {
            const unsigned char c = static_cast<unsigned char>(*p++);
            if (c == '"') {
                out[n] = '\0';
                return true;
            }
            // A raw byte below 0x20 inside a string is refused, because JSON requires such bytes
            // to be escaped.
            if (c < 0x20)
                return false;
            if (c != '\\') {
                put(c);
                continue;
            }
            if (p >= end)
                return false;
            const char e = *p++;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                put(static_cast<unsigned char>(e));
                break;
            case 'b':
                put('\b');
                break;
            case 'f':
                put('\f');
                break;
            case 'n':
                put('\n');
                break;
            case 'r':
                put('\r');
                break;
            case 't':
                put('\t');
                break;
            case 'u': {
                if (end - p < 4)
                    return false;
                unsigned v = 0;
                for (int k = 0; k < 4; ++k) {
                    const int h = hex(p[k]);
                    if (h < 0)
                        return false;
                    v = v * 16 + static_cast<unsigned>(h);
                }
                p += 4;
                // No zero byte and no half of a surrogate pair in a request.
                if (v == 0 || (v >= 0xD800 && v <= 0xDFFF))
                    return false;
                if (v < 0x80) {
                    put(static_cast<unsigned char>(v));
                } else if (v < 0x800) {
                    put(static_cast<unsigned char>(0xC0 | (v >> 6)));
                    put(static_cast<unsigned char>(0x80 | (v & 0x3F)));
                } else {
                    put(static_cast<unsigned char>(0xE0 | (v >> 12)));
                    put(static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F)));
                    put(static_cast<unsigned char>(0x80 | (v & 0x3F)));
                }
                break;
            }
            default:
                return false;
            }
        }
        // The line ended before the closing quote.
        return false;
    }
    // An integer (no fraction or exponent), |value| < 2^53.
    bool integer(std::int64_t* out) {
        ws();
        bool neg = false;
        if (p < end && *p == '-') {
            neg = true;
            ++p;
        }
        if (p >= end || *p < '0' || *p > '9')
            return false;
        std::int64_t v = 0;
        int digits = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            if (++digits > 15)
                return false;
            v = v * 10 + (*p++ - '0');
        }
        if (p < end && (*p == '.' || *p == 'e' || *p == 'E'))
            return false;
        *out = neg ? -v : v;
        return true;
    }
};

// Sets both texts and returns false, so every refusal can be written as `return fail(...)`. err
// keeps only the pointers, which point to literals or to table usage strings.
bool fail(ApiError* err, const char* code, const char* text) {
    err->code = code;
    err->error = text;
    return false;
}

} // namespace

const ApiVerbInfo* pApiVerbs(std::size_t* count) {
    *count = sizeof kVerbs / sizeof kVerbs[0];
    return kVerbs;
}

// The whole line is checked as JSON first, then the version, then that "req" is present, then the
// verb, then the argument lengths and the argument count. A too-long argument is therefore
// reported only for a known verb. "{}" passes the syntax check and is refused for its missing "v".
bool bApiParse(const char* line, std::size_t len, ApiRequest* out, ApiError* err) {
    *out = ApiRequest{};
    // The length is checked before anything is read, so an oversized line costs no parsing.
    if (len > kApiLineMax)
        return fail(err, "too_long", "request too long");
    Reader r{line, line + len};
    if (!r.eat('{'))
        return fail(err, "bad_json", "a request is one JSON object on a line");
    bool have_v = false;
    std::int64_t v = 0;
    // 31 bytes is enough for any verb in the table. A longer one is emptied below so that it
    // matches no entry and ends as unknown_request.
    char verb[32] = "";
    bool have_verb = false;
    bool bad_arg_len = false;
    if (!r.eat('}')) {
        for (;;) {
            char key[16];
            bool too_long = false;
            // A key needs 16 bytes or more to overflow the buffer, and no known key is that long,
            // so an overflowing key is an unknown field rather than bad JSON.
            if (!r.string(key, sizeof key, &too_long) || !r.eat(':'))
                return fail(err, "bad_json", "a request is one JSON object on a line");
            if (too_long)
                return fail(err, "bad_field", "unknown field in the request");
            if (std::strcmp(key, "v") == 0) {
                if (have_v || !r.integer(&v))
                    return fail(err, "bad_json", "\"v\" must be a number, given once");
                have_v = true;
            } else if (std::strcmp(key, "id") == 0) {
                // The id is stored straight into out, so an error found later in the line can
                // still carry it back.
                if (out->has_id || !r.integer(&out->id))
                    return fail(err, "bad_json", "\"id\" must be an integer, given once");
                out->has_id = true;
            } else if (std::strcmp(key, "req") == 0) {
                bool long_verb = false;
                if (have_verb || !r.string(verb, sizeof verb, &long_verb))
                    return fail(err, "bad_json", "\"req\" must be a string, given once");
                if (long_verb)
                    verb[0] = '\0';
                have_verb = true;
            } else if (std::strcmp(key, "args") == 0) {
                if (!r.eat('['))
                    return fail(err, "bad_json", "\"args\" must be an array of strings");
                if (!r.eat(']')) {
                    for (;;) {
                        // A fifth argument is refused before it is read.
                        if (out->argc == kApiArgMax)
                            return fail(err, "bad_arguments", "too many arguments");
                        bool too_long = false;
                        // Each argument gets kApiArgLen + 1 bytes, so 128 bytes fit and the 129th
                        // sets too_long. The flag is only remembered here, so the rest of the
                        // array is still parsed.
                        if (!r.string(out->args[out->argc], kApiArgLen + 1, &too_long))
                            return fail(err, "bad_json", "\"args\" must be an array of strings");
                        bad_arg_len = bad_arg_len || too_long;
                        ++out->argc;
                        if (r.eat(']'))
                            break;
                        if (!r.eat(','))
                            return fail(err, "bad_json", "\"args\" must be an array of strings");
                    }
                }
            } else {
                return fail(err, "bad_field", "unknown field in the request");
            }
            if (r.eat('}'))
                break;
            if (!r.eat(','))
                return fail(err, "bad_json", "a request is one JSON object on a line");
        }
    }
    // After the closing brace only whitespace may follow. Anything else, such as a second object,
    // refuses the line.
    r.ws();
    if (r.p != r.end)
        return fail(err, "bad_json", "a request is one JSON object on a line");
    if (!have_v)
        return fail(err, "bad_version", "the request has no \"v\"; this unit speaks version 1");
    if (v != static_cast<std::int64_t>(kApiVersion))
        return fail(err, "bad_version", "this unit speaks version 1");
    if (!have_verb)
        return fail(err, "bad_request", "the request has no \"req\"");
    // bad_arg_len is reported only once the verb has been found, so an unknown verb takes
    // precedence over a too-long argument.
    for (const ApiVerbInfo& info : kVerbs) {
        if (std::strcmp(info.name, verb) != 0)
            continue;
        if (bad_arg_len)
            return fail(err, "bad_arguments", "an argument is too long");
        // The usage text of the request doubles as its error message, for example "set NAME
        // VALUE".
        if (out->argc < info.min_args || out->argc > info.max_args)
            return fail(err, "bad_arguments", info.usage);
        out->info = &info;
        return true;
    }
    return fail(err, "unknown_request", "unknown request; \"help\" lists them");
}

// Once a piece does not fit, m_full stays set and every later piece is dropped, so the text ends
// at the last whole piece. The + 1 keeps room for the terminator. With size 10 and m_len 5, a
// 4-byte piece fits (5+4+1 = 10) and a 5-byte piece sets m_full. With size 0 nothing is written
// and m_full is never set.
void ApiOut::raw(const char* text, std::size_t len) {
    if (m_full || m_size == 0)
        return;
    if (m_len + len + 1 > m_size) {
        m_full = true;
        return;
    }
    std::memcpy(m_buf + m_len, text, len);
    m_len += len;
    m_buf[m_len] = '\0';
}

void ApiOut::raw(const char* text) {
    raw(text, std::strlen(text));
}

void ApiOut::str(const char* text, std::size_t len) {
    raw("\"", 1);
    std::size_t run = 0; // bytes copied as they stand, not yet written
    for (std::size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F) {
            ++run;
            continue;
        }
        raw(text + i - run, run);
        run = 0;
        char esc[8];
        if (c == '"' || c == '\\') {
            esc[0] = '\\';
            esc[1] = static_cast<char>(c);
            raw(esc, 2);
        } else {
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            raw(esc, 6);
        }
    }
    // Writes the run left after the last escaped byte, or the whole text when nothing needed
    // escaping.
    raw(text + len - run, run);
    raw("\"", 1);
}

void ApiOut::str(const char* text) {
    str(text, std::strlen(text));
}

// 24 bytes hold any int64 in decimal (at most 20 characters) plus the terminator.
void ApiOut::num(std::int64_t value) {
    char buf[24];
    const int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
    raw(buf, static_cast<std::size_t>(n));
}

// Pass first as true only for the first key inside a newly opened object. The default adds the
// comma that every key after a head needs.
void ApiOut::key(const char* name, bool first) {
    if (!first)
        raw(",", 1);
    str(name);
    raw(":", 1);
}

// Returns the length that fit. With a buffer that is too small, the text is cut at the last whole
// piece and is not complete JSON.
std::size_t uApiFormatError(char* buf, std::size_t size, const ApiError& err, bool has_id,
                            std::int64_t id) {
    ApiOut out(buf, size);
    out.raw("{\"v\":1,\"ok\":false");
    if (has_id) {
        out.key("id");
        out.num(id);
    }
    out.key("error");
    out.str(err.error);
    out.key("code");
    out.str(err.code);
    out.raw("}");
    return out.len();
}

// Leaves the object open for the caller's keys and its closing brace.
void vApiBeginOk(ApiOut& out, const ApiRequest& req) {
    out.raw("{\"v\":1,\"ok\":true");
    if (req.has_id) {
        out.key("id");
        out.num(req.id);
    }
}
