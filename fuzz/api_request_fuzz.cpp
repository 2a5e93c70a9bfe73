// Request lines of the control API's socket: any bytes as one line, up to the
// socket's longest. A request taken, written back as JSON by the answer
// writer, is taken again the same; a refused line names a code and a text.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/api_request.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ApiRequest req;
    static ApiRequest again;
    static char line[kApiLineMax * 2];
    const std::size_t n = size < kApiLineMax + 8 ? size : kApiLineMax + 8;
    ApiError err;
    if (!bApiParse(reinterpret_cast<const char*>(data), n, &req, &err)) {
        check(err.code != nullptr && err.code[0] != '\0' && err.error != nullptr);
        return 0;
    }
    check(req.info != nullptr && req.argc >= req.info->min_args && req.argc <= req.info->max_args);
    ApiOut out(line, sizeof line);
    out.raw("{\"v\":1,\"req\":");
    out.str(req.info->name);
    if (req.has_id) {
        out.key("id");
        out.num(req.id);
    }
    out.key("args");
    out.raw("[");
    for (std::size_t i = 0; i < req.argc; ++i) {
        if (i > 0)
            out.raw(",");
        out.str(req.args[i]);
    }
    out.raw("]}");
    check(!out.full());
    check(bApiParse(out.text(), out.len(), &again, &err));
    check(again.info == req.info && again.argc == req.argc && again.has_id == req.has_id &&
          again.id == req.id);
    for (std::size_t i = 0; i < req.argc; ++i)
        check(std::strcmp(again.args[i], req.args[i]) == 0);
    return 0;
}
