// Cost of one pass of the supervision loop with no input and no peer (the
// state the unit idles in), on the virtual clock so the pass's own pause does
// not count.
#include <benchmark/benchmark.h>

#include "core/supervision.h"
#include "params/ctrl_sys_param.h"
#include "platform/sim/devices/sdi_model.h"
#include "platform/sim/sim_clock.h"
#include "support/sandbox.h"

static void BM_IdlePass(benchmark::State& state) {
    txtest::TempSandbox box;
    txtest::ConsoleCapture console;
    sim::clock_set_virtual(true);
    sim::sdi_model_reset();
    sim::sdi_model_set_code(255);
    (void)iSysParamInit();
    m_videoFomat.store(255);
    SupervisionState st;
    for (auto _ : state)
        iSupervisionPass(st);
    sim::clock_set_virtual(false);
}
BENCHMARK(BM_IdlePass);
