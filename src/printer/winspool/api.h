// The Windows backend's narrow door to the print spooler: every spooler call of the
// backend goes through `api`, in platform-neutral types (UTF-8 text, plain records that
// mirror the Windows structures' fields, byte buffers), so that everything above it runs
// unchanged against a scripted replacement. Its production form is `sysAPI` (sys_api.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace larkspire::printer::winspool {

// One printer as the spooler describes it (PRINTER_INFO_2W); a null string is empty.
struct rawPrinter {
  std::string Name;
  std::string Port;
  std::string Driver;
  std::string Comment;
  std::string Location;
  uint32_t Status = 0;      // PRINTER_STATUS_* bits
  uint32_t Attributes = 0;  // PRINTER_ATTRIBUTE_* bits
  // The default DEVMODEW, public and private parts (dmSize + dmDriverExtra bytes); empty
  // when the printer has none.
  std::string DevMode;
  bool operator==(const rawPrinter&) const = default;
};

// One job of a print queue (JOB_INFO_1W).
struct rawJob {
  uint32_t ID = 0;
  std::string Document;
  uint32_t Status = 0;  // JOB_STATUS_* bits
  bool operator==(const rawJob&) const = default;
};

// The driver's raw answers for one printer (DeviceCapabilitiesW). Buffers are as the
// driver filled them; counts of 0 or below and results of -1 mean no answer.
struct RawCaps {
  std::string PaperNames;   // DC_PAPERNAMES: slots of 64 UTF-16 units
  std::string PaperSizes;   // DC_PAPERSIZE: pairs of int32 (width, length), tenths of mm
  std::string BinNames;     // DC_BINNAMES: slots of 24 UTF-16 units
  std::string Resolutions;  // DC_ENUMRESOLUTIONS: pairs of int32 (x, y) dpi
  std::string MediaNames;   // DC_MEDIATYPENAMES: slots of 64 UTF-16 units
  std::string Nup;          // DC_NUP: uint32 pages per sheet
  int PaperNamesN = -1, PaperSizesN = -1, BinNamesN = -1, ResolutionsN = -1, MediaNamesN = -1,
      NupN = -1;
  int32_t MinExtent = -1;  // width in the low 16 bits, length in the high 16 bits
  int32_t MaxExtent = -1;
  int32_t Duplex = -1;
  int32_t Color = -1;
  int32_t Copies = -1;
  int32_t Collate = -1;
  std::string DevMode;  // the printer's default DEVMODEW, passed through
  bool operator==(const RawCaps&) const = default;
};

// JOB_STATUS_* bits the backend reads.
inline constexpr uint32_t kJobStatusPaused = 0x1;
inline constexpr uint32_t kJobStatusError = 0x2;
inline constexpr uint32_t kJobStatusDeleting = 0x4;
inline constexpr uint32_t kJobStatusSpooling = 0x8;
inline constexpr uint32_t kJobStatusPrinting = 0x10;
inline constexpr uint32_t kJobStatusOffline = 0x20;
inline constexpr uint32_t kJobStatusPaperOut = 0x40;
inline constexpr uint32_t kJobStatusPrinted = 0x80;
inline constexpr uint32_t kJobStatusDeleted = 0x100;
inline constexpr uint32_t kJobStatusBlockedDevq = 0x200;
inline constexpr uint32_t kJobStatusUserIntervention = 0x400;
inline constexpr uint32_t kJobStatusComplete = 0x1000;

// A raw document the spooler took, paused from its start unless NotHeld says why the
// spooler would not pause it (it prints as it arrives).
struct heldWrite {
  uint32_t ID = 0;
  Error NotHeld;
};

// A document read front to back: fills `buf` with up to `size` bytes and returns how
// many, 0 at the end.
using ReadChunk = std::function<Result<size_t>(char* buf, size_t size)>;

class api {
 public:
  virtual ~api() = default;
  // The default printer of the calling account; "no default printer" when there is none.
  virtual Result<std::string> defaultPrinter() = 0;
  // The first 512 jobs of the printer's queue, in the spooler's order.
  virtual Result<std::vector<rawJob>> enumJobs(const std::string& printer) = 0;
  // The one job of the printer's queue with this id, wherever it stands in the queue;
  // nullopt when the spooler says the queue does not hold it.
  virtual Result<std::optional<rawJob>> getJob(const std::string& printer, uint32_t job) = 0;
  // The local printers and machine-wide connections, in the spooler's order.
  virtual Result<std::vector<rawPrinter>> enumPrinters() = 0;
  // The driver's answers; never fails: what it cannot get keeps its starting value.
  virtual RawCaps rawCaps(const std::string& printer, const std::string& port,
                          const std::string& devmode) = 0;
  // Sends the bytes `read` gives as one RAW spooler document; its spooler job id.
  virtual Result<uint32_t> writeRaw(const std::string& printer, const std::string& document,
                                    const ReadChunk& read) = 0;
  // As writeRaw, with the job paused right after it was created and before the first byte
  // of it is written, so that it does not print until resumeJob.
  virtual Result<heldWrite> writeHeld(const std::string& printer, const std::string& document,
                                      const ReadChunk& read) = 0;
  // Lets a paused job of the printer's queue print; a job the queue no longer holds
  // answers ErrJobEnded.
  virtual Error resumeJob(const std::string& printer, uint32_t job) = 0;
  // Deletes one job from the printer's queue (a job the agent left half-created); a job
  // the queue no longer holds is not an error.
  virtual Error cancelJob(const std::string& printer, uint32_t job) = 0;
};

}  // namespace larkspire::printer::winspool
