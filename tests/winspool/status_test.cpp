/*
 * Table tests for the two status mappers. MapPrinterState turns a printer's status bits and
 * attribute bits into a state word and a comma-joined detail. MapJobStatus turns whether a job was
 * found, and its status bits, into a JobStatus.
 */
#include "printer/winspool/status.h"

#include <gtest/gtest.h>

namespace larkspire::printer::winspool {
namespace {

// The rows show several bits joining into one detail and some bits adding nothing. They also show
// that attribute 0x400 makes a printer offline even where its status alone reads unknown, giving
// "use printer offline" instead of "server unknown".
TEST(MapPrinterState, Table) {
  struct Case {
    uint32_t status, attributes;
    std::string word, detail;
  } cases[] = {
      {0, 0, "online", ""},
      {0x00000008 | 0x00000010, 0, "offline", "paper jam, paper out"},
      {0x00020000 | 0x01000000, 0, "online", "toner low, power save"},
      {0x00000400 | 0x00000200, 0, "online", ""},  // printing, busy: no state of their own
      {0x00400000 | 0x00000001 | 0x00020000, 0, "offline", "paused, door open"},
      {0x00800000 | 0x00000080, 0, "unknown", "server unknown"},
      {0x00800000 | 0x00000080, 0x400, "offline", "use printer offline"},
      {0, 0x400, "offline", "use printer offline"},
      {0x00100000 | 0x00040000 | 0x00001000, 0, "offline",
       "not available, no toner, user intervention required"},
      {0x00000002 | 0x00000004, 0, "offline", "error, pending deletion"},
  };
  // The status and attributes are printed in hex so a failing row can be found in the table.
  for (const auto& c : cases) {
    EXPECT_EQ(MapPrinterState(c.status, c.attributes), std::make_pair(c.word, c.detail))
        << std::hex << c.status << " " << c.attributes;
  }
}

// A job that was not found counts as completed, whatever its bits. Among found jobs, 0x104 and
// 0x100 both abort, while 0x80 completes even with 0x4 beside it; with no bits at all the job is
// pending.
TEST(MapJobStatus, Table) {
  struct Case {
    bool found;
    uint32_t status;
    JobStatus want;
  } cases[] = {
      {false, 0x8, {"completed", ""}},
      {true, 0x80, {"completed", ""}},
      {true, 0x1000 | 0x2, {"completed", ""}},
      {true, 0x80 | 0x4, {"completed", ""}},
      {true, 0x104, {"aborted", "deleted from the Windows print queue"}},
      {true, 0x100, {"aborted", "deleted from the Windows print queue"}},
      {true, 0x8, {"processing", ""}},
      {true, 0x10 | 0x40 | 0x2, {"processing", "error, paper out"}},
      {true, 0x1 | 0x40, {"processing", "paper out"}},
      {true,
       0x20 | 0x200 | 0x400,
       {"processing", "printer offline, blocked, user intervention required"}},
      {true, 0x1, {"pending", "paused"}},
      {true, 0x800 | 0x4000, {"pending", ""}},  // restart, rendering locally: no state of their own
      {true, 0, {"pending", ""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MapJobStatus(c.found, c.status), c.want) << std::hex << c.status;
}

}  // namespace
}  // namespace larkspire::printer::winspool
