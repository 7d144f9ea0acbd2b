/*
 * Packs steps into small records and rebuilds them one at a time on reading. push_back picks one
 * of three forms: a sleep folded into the record before it, a record of its own, or a whole Step
 * in odd_ when a record would lose part of it. The iterator undoes this, so its users see the
 * steps exactly as they were pushed. Names are held as numbers into one table shared by the whole
 * process.
 */
#include "parse/step_list.h"

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zolt {

namespace {

// A record's kind is a position in this array, so kindSleep must stay the index of "sleep" and
// kindOther must stay outside the array.
constexpr std::array<std::string_view, 6> kinds = {"down",     "up",    "buttonDown",
                                                   "buttonUp", "wheel", "sleep"};
constexpr std::uint8_t kindSleep = 5;
constexpr std::uint8_t kindOther = 255;
constexpr std::array<std::string_view, 4> buttons = {"", "left", "right", "middle"};

// Every name a parsed step can carry: the key table, the plain characters, the mouse names.
struct NameTable {
    std::vector<std::string> names;
    std::unordered_map<std::string_view, std::uint16_t> numbers;

    NameTable() {
        std::vector<std::string> all = {"",     "EQUALS", "COMMA",  "MINUS",   "PERIOD",
                                        "left", "right",  "middle", "wheelup", "wheeldown"};
        for (const auto& [name, vk] : keyNameTable())
            all.push_back(name);
        // One name per byte value, so number() finds any one-character name.
        for (int c = 0; c < 256; ++c)
            all.emplace_back(1, static_cast<char>(c));
        names.reserve(all.size());
        for (std::string& n : all) {
            if (numbers.contains(n))
                continue;
            names.push_back(std::move(n));
        }
        // Views into `names`, which no longer grows.
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Numbers must fit the 16 bits of Record::name.
            numbers.emplace(names[i], static_cast<std::uint16_t>(i));
            if (names[i].size() == 1)
                chars[static_cast<unsigned char>(names[i][0])] = static_cast<std::uint16_t>(i);
        }
    }

    // The name's number, or -1 for a name not in the table.
    int number(std::string_view name) const {
        if (name.size() == 1)
            return chars[static_cast<unsigned char>(name[0])];  // most keys of a long macro
        auto it = numbers.find(name);
        return it == numbers.end() ? -1 : it->second;
    }

    std::array<std::uint16_t, 256> chars{};
};

const NameTable& nameTable() {
    static const NameTable* table = new NameTable;  // shared by every thread, never freed
    return *table;
}

// Builds the table during static initialisation, not at the first macro, so keyNameTable() must
// already work at that stage.
[[maybe_unused]] const bool nameTableBuilt = !nameTable().names.empty();

template <std::size_t N>
int indexOf(const std::array<std::string_view, N>& a, std::string_view s) {
    for (std::size_t i = 0; i < N; ++i)
        if (a[i] == s)
            return static_cast<int>(i);
    return -1;
}

}  // namespace

StepList::StepList(const std::vector<Step>& steps) {
    for (const Step& s : steps)
        push_back(s);
}

StepList::StepList(std::initializer_list<Step> steps) {
    for (const Step& s : steps)
        push_back(s);
}

void StepList::append(const Record& r) {
    // Also true for the very first record. The new chunk is uninitialised, so only places below
    // records_ may be read.
    if (records_ % chunkRecords == 0)
        chunks_.push_back(std::make_unique_for_overwrite<Record[]>(chunkRecords));
    chunks_.back()[records_ % chunkRecords] = r;
    ++records_;
}

void StepList::push_back(const Step& s) {
    // Counts steps, not records: down, sleep, up, sleep makes count_ 4 and records_ 2.
    ++count_;
    const int kind = indexOf(kinds, s.Kind);
    if (kind == kindSleep && s.Key.empty() && s.VK == 0 && s.Button.empty() && s.Delta == 0) {
        // A pause after a step that has none yet shares that step's record.
        if (records_ > 0) {
            Record& last = lastRecord();
            // In the records ruled out here `ms` is taken: by the sleep's own length, by an index
            // into odd_ or by an earlier pause.
            if (last.kind != kindSleep && last.kind != kindOther && !last.hasPause) {
                last.ms = s.MS;
                last.hasPause = 1;
                return;
            }
        }
        append(Record{s.MS, 0, 0, kindSleep, 0, 0, 0});
        return;
    }
    const int name = nameTable().number(s.Key);
    const int button = indexOf(buttons, s.Button);
    // Each test guards a field that a record would drop or cut short: a Delta of 120 fits the
    // signed byte, while 240 sends the step to odd_.
    if (kind >= 0 && kind != kindSleep && name >= 0 && button >= 0 && s.MS == 0 &&
        s.Delta >= -128 && s.Delta <= 127) {
        append(Record{0, s.VK, static_cast<std::uint16_t>(name), static_cast<std::uint8_t>(kind),
                      static_cast<std::uint8_t>(button), static_cast<std::int8_t>(s.Delta), 0});
        return;
    }
    // Must come before the push below: the present size is the index the step is about to get.
    append(Record{static_cast<std::int64_t>(odd_.size()), 0, 0, kindOther, 0, 0, 0});
    odd_.push_back(s);
}

std::vector<Step> StepList::toVector() const {
    std::vector<Step> out;
    out.reserve(count_);
    for (const Step& s : *this)
        out.push_back(s);
    return out;
}

std::size_t StepList::storageBytes() const {
    return chunks_.size() * chunkRecords * sizeof(Record) +
           chunks_.capacity() * sizeof(chunks_[0]) + odd_.capacity() * sizeof(Step);
}

StepList::const_iterator::const_iterator(const StepList* list, std::size_t record)
    : list_(list), record_(record) {
    pauseStep_.Kind = kinds[kindSleep];
}

// Refills one of two Steps inside the iterator, so a caller that keeps a step must copy it, and
// threads need an iterator each.
const Step& StepList::const_iterator::operator*() const {
    const Record& r = list_->record(record_);
    if (pause_ || r.kind == kindSleep) {
        pauseStep_.MS = r.ms;
        return pauseStep_;
    }
    if (r.kind == kindOther) {
        step_ = list_->odd_[static_cast<std::size_t>(r.ms)];
        // step_ now holds texts that came from no table number. Without this reset, the next
        // record could match an old number and keep the wrong text.
        kind_ = name_ = button_ = -1;
        return step_;
    }
    if (kind_ != r.kind) {
        step_.Kind = kinds[r.kind];
        kind_ = r.kind;
    }
    if (name_ != r.name) {
        step_.Key = nameTable().names[r.name];
        name_ = r.name;
    }
    if (button_ != r.button) {
        step_.Button = buttons[r.button];
        button_ = r.button;
    }
    step_.VK = r.vk;
    step_.Delta = r.delta;
    // A step copied from odd_ may have left its own MS here.
    step_.MS = 0;
    return step_;
}

StepList::const_iterator& StepList::const_iterator::operator++() {
    // A record with a pause is two stops, first the step and then the pause. The record is read
    // before moving, so this must not be called at end().
    const Record& r = list_->record(record_);
    if (!pause_ && r.hasPause) {
        pause_ = true;
    } else {
        pause_ = false;
        ++record_;
    }
    return *this;
}

}  // namespace zolt
