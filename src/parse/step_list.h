#pragma once
// A parsed macro held compactly. A Step spells its kind and names as texts (some 112 bytes);
// a macro of a million keys would take half a gigabyte that way. Here a key, button or wheel
// step and the pause that follows it share one 16-byte record whose names are numbers into
// one table of the names the parser can produce; a Step is rebuilt only while it is looked at.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "parse/keys.h"

namespace zolt {

class StepList {
    struct Record;

  public:
    StepList() = default;
    // Implicit, so that a plain list can be played as it is.
    StepList(const std::vector<Step>& steps);
    StepList(std::initializer_list<Step> steps);

    void push_back(const Step& step);
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::vector<Step> toVector() const;
    // Bytes held by the list's storage.
    std::size_t storageBytes() const;

    // Yields each step in order; the reference stays valid until the iterator moves on.
    class const_iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Step;
        using difference_type = std::ptrdiff_t;
        using pointer = const Step*;
        using reference = const Step&;

        const_iterator() = default;
        reference operator*() const;
        pointer operator->() const { return &**this; }
        const_iterator& operator++();
        void operator++(int) { ++*this; }
        bool operator==(const const_iterator& o) const {
            return record_ == o.record_ && pause_ == o.pause_;
        }

      private:
        friend class StepList;
        const_iterator(const StepList* list, std::size_t record);
        const StepList* list_ = nullptr;
        std::size_t record_ = 0;
        bool pause_ = false;  // at the pause that shares the record
        // The steps handed out, refilled in place: a text field is assigned only when it
        // differs from the step before.
        mutable Step step_;
        mutable Step pauseStep_;
        mutable int kind_ = -1, name_ = -1, button_ = -1;
    };
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, records_); }

  private:
    struct Record {
        std::int64_t ms;  // a sleep's length; the pause after any other step
        std::uint16_t vk;
        std::uint16_t name;   // number of Key in the name table
        std::uint8_t kind;    // kindOther: `ms` indexes odd_
        std::uint8_t button;  // 0 none, 1 left, 2 right, 3 middle
        std::int8_t delta;
        std::uint8_t hasPause;  // a sleep of `ms` follows this step
    };
    static_assert(sizeof(Record) == 16);

    const Record& record(std::size_t i) const {
        return chunks_[i / chunkRecords][i % chunkRecords];
    }
    Record& lastRecord() {
        return chunks_[(records_ - 1) / chunkRecords][(records_ - 1) % chunkRecords];
    }
    void append(const Record& r);

    // Fixed chunks rather than one growing array: no copy when the list grows, no unused
    // half, and only small allocations.
    static constexpr std::size_t chunkRecords = 4096;
    std::vector<std::unique_ptr<Record[]>> chunks_;
    std::size_t records_ = 0;
    std::vector<Step> odd_;  // steps the records cannot spell (hand-made ones in tests)
    std::size_t count_ = 0;
};

}  // namespace zolt
