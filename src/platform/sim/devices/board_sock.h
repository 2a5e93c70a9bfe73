#pragma once
// The virtual unit's board control socket, DIR/board.sock: a Unix stream socket
// on which tests and the front panel drive the simulated board. One request
// line in, one JSON object per answer line out.
#include <cstddef>

namespace sim {

// Maximum length of a request line and of an answer (without the line end).
constexpr std::size_t kBoardRequestMax = 256;
constexpr std::size_t kBoardAnswerMax = 2048;

// A verb's handler: argv[0] is the verb. Writes one JSON object (no line end)
// into out, which holds size bytes.
using BoardCommand = void (*)(int argc, const char* const* argv, char* out, std::size_t size);

struct BoardVerb {
    const char* name;
    BoardCommand run;
    const char* usage; // as `help` lists it; nullptr: the name alone
};

// The verbs the board answers (board_verbs.cpp).
extern const BoardVerb kBoardVerbs[];
extern const std::size_t kBoardVerbCount;

// Answers one request line (tests call this directly). Returns the answer length.
std::size_t board_handle_line(const char* line, char* out, std::size_t size);

// Standard answers.
void board_ok(char* out, std::size_t size);
void board_error(char* out, std::size_t size, const char* error);

// Serves DIR/board.sock on a thread of its own (the one served before is
// stopped first). 0 or -1.
int board_sock_start();

// Stops serving: ends the thread, drops the clients and removes the socket
// file. Nothing when it does not run.
void board_sock_stop();

} // namespace sim
