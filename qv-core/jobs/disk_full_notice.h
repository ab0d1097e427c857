// The notice that the data folder's disk is full, told once a fill.
//
// Every step fails alike while the disk is full, and each worker meets it at
// once, so the failures alone would say it once a file. A fill begins with the
// first step that fails for want of room and ends only when free space on the
// data folder's disk (statvfs) has really come back: at least
// kRoomCameBackMargin above the least seen during the fill. A small write that
// still fits, or a step that ends without writing at all (a file whose drive
// does not answer, put back), says nothing about the room. A new fill is told
// no sooner than kDiskFullNoticeGap after the last notice; one met sooner is
// told when that time has passed.
//
// Any thread; the state is `JobsState`'s, behind its own lock, and the notice
// is pushed outside it.
#pragma once

#include <cstdint>

#include "qv-core/records/localized_text.h"

namespace qv {

struct CoreState;

// Free space beyond the least seen during a fill that shows room came back.
// A full disk swings by a few megabytes on its own (a rolled-back transaction
// gives its pages back, the library's log file is cut after a checkpoint);
// room that a person freed is far more.
inline constexpr uint64_t kRoomCameBackMargin = 16ull << 20;
// The shortest time between two notices of a full disk, in milliseconds.
inline constexpr int64_t kDiskFullNoticeGapMs = 60'000;

// A step failed for want of room on the data folder's disk; `failure` is
// what the person is told ("msg.fail.space"). Tells it when this begins a
// fill, at most once in kDiskFullNoticeGapMs.
void note_disk_full(CoreState& core, const LocalizedText& failure);

// Looks at the room on the data folder's disk while a fill is open: ends the
// fill once room came back, and tells a held notice once its time came.
// Cheap when no fill is open; workers call it after every step and turn.
void look_at_room_after_disk_full(CoreState& core);

}  // namespace qv
