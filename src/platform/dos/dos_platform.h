// The platform on MS-DOS: every service is an INT 21h call. Used only by the TALLY.COM build, whose
// code, data and stack share one 64 KiB segment (CS = DS = ES = SS).
#ifndef TALLY_PLATFORM_DOS_PLATFORM_H
#define TALLY_PLATFORM_DOS_PLATFORM_H

#include "platform/platform.h"

namespace tally {

// Size of the disk transfer area that find first / find next (4Eh / 4Fh) fill.
constexpr size_t kFindAreaSize = 43;
// Size of a file control block without the extension header.
constexpr size_t kFcbSize = 37;
// Record files that can be open at once; the logic keeps one list file open per run.
constexpr int kRecordFileSlots = 4;

class DosPlatform final : public Platform {
 public:
  DosPlatform() = default;

  CommandLine command_line() override;
  void display_char(char c) override;
  void display_string(const char* text) override;
  bool find_first(SearchRecord& record, SearchResult& found) override;
  bool find_next(SearchRecord& record, SearchResult& found) override;
  bool open_record_file(RecordFile& file) override;
  RecordRead read_record(RecordFile& file, uint8_t* dest) override;
  bool open_read(const char* path, Handle& handle) override;
  ReadResult read(Handle handle, uint8_t* buffer, size_t count) override;
  bool create(const char* path, Handle& handle) override;
  WriteResult write(Handle handle, uint8_t byte) override;
  bool close(Handle handle) override;
  bool delete_path(const char* path) override;
  ReplaceResult replace_file(const FileSpec& spec, const NameField& new_name) override;
  void set_break_handler(BreakHandler* handler) override;
  void set_break_checking(bool on) override;
  [[noreturn]] void terminate(uint8_t status) override;

 private:
  // Searches from raw directory entry `position` on: the first ordinary file matching the record's
  // pattern.
  bool search_from(SearchRecord& record, uint32_t position, SearchResult& found);
  // Leaves raw entry `index` of the ordinary files of `drive` in the find area.
  bool scan_to(DriveNumber drive, uint32_t index);
  void set_transfer_area(void* area);
  void forget_scan() { scan_valid_ = false; }

  void* transfer_area_ = nullptr;

  // The directory scan: the find area holds raw entry `scan_index_` of `scan_drive_` while valid.
  uint8_t find_area_[kFindAreaSize] = {};
  bool scan_valid_ = false;
  DriveNumber scan_drive_ = 0;
  uint32_t scan_index_ = 0;

  uint8_t record_fcbs_[kRecordFileSlots][kFcbSize] = {};
  int next_record_slot_ = 0;
  uint8_t scratch_fcb_[kFcbSize] = {};
};

}  // namespace tally

#endif  // TALLY_PLATFORM_DOS_PLATFORM_H
