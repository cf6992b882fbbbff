// A reference model of the variable-size element queue and a checker that
// runs the same operations on the library and on the model and reports the
// first difference. Shared by the randomized test and the fuzz target.
//
// The model keeps no header words and no links: the elements out are a list
// in placement order, the free words are those from the end position to
// the first element out, and the read position is the first element out
// that is not taken. Any address that is not where an element out starts
// (a stale one, one into an element's data, a misaligned one) gets -1 from
// both Puts. Some elements carry data that imitates headers, linked to each
// other, so that a Put that took data for a header would be seen.
#pragma once

#include <vantrix.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vxtest {

struct VarQueueGeometry {
    uint32_t align_bits;
    uint32_t header_words;
    uint32_t buffer_words;
};

// What creation should build, or nothing when it must refuse.
inline std::optional<VarQueueGeometry> varqueue_geometry(const TOSVarQueueParam &param)
{
    const uint32_t bits = param.dwAlignBits < 2 ? 2 : param.dwAlignBits;
    if (bits >= 31)
        return std::nullopt;
    const uint64_t unit = uint64_t{1} << bits;
    auto round = [unit](uint64_t bytes) { return (bytes + unit - 1) / unit * unit; };
    const uint64_t header_bytes = round(12);
    uint64_t bytes = round(param.dwBufferSize);
    if (param.dwBufferSize == 0) {
        const uint64_t per_element = header_bytes + round(param.dwMaxElementSize);
        if (param.dwElementCount != 0 && per_element > UINT32_MAX)
            return std::nullopt;
        bytes = param.dwElementCount * per_element + unit;
    }
    if (bytes > UINT32_MAX)
        return std::nullopt;
    return VarQueueGeometry{bits, static_cast<uint32_t>(header_bytes / 4), static_cast<uint32_t>(bytes / 4)};
}

class VarQueueModel {
public:
    enum class State { kAllocated, kFilled, kTaken };
    struct Element {
        uint32_t position;
        uint32_t size;
        uint32_t data_words;
        State state;
        uint32_t serial;  // names the content the checker wrote
    };

    VarQueueModel(const VarQueueGeometry &geometry, uint32_t element_count)
        : geometry_(geometry), element_count_(element_count)
    {
        clear();
    }

    const VarQueueGeometry &geometry() const { return geometry_; }
    const std::vector<Element> &out() const { return out_; }
    int32_t empty_count() const { return static_cast<int32_t>(empty_count_); }
    int32_t filled_count() const { return static_cast<int32_t>(filled_count_); }

    Element *find(uint32_t position)
    {
        for (Element &element : out_)
            if (element.position == position)
                return &element;
        return nullptr;
    }

    std::optional<uint32_t> place(uint32_t size, uint32_t serial)
    {
        if (size >= (uint32_t{1} << 30))
            return std::nullopt;
        const uint64_t unit = uint64_t{1} << geometry_.align_bits;
        const auto data_words = static_cast<uint32_t>((size + unit - 1) / unit * unit / 4);
        const uint64_t room = uint64_t{geometry_.header_words} + data_words + 1;
        const uint32_t oldest = out_.empty() ? end_ : out_.front().position;
        uint32_t at;
        if (oldest > end_ && oldest - end_ >= room)
            at = end_;
        else if (oldest > end_)
            return std::nullopt;
        else if (geometry_.buffer_words - end_ >= room)
            at = end_;
        else if (oldest >= room)
            at = 0;
        else
            return std::nullopt;
        out_.push_back(Element{at, size, data_words, State::kAllocated, serial});
        end_ = at + geometry_.header_words + data_words;
        --empty_count_;
        return at;
    }

    // Not for a taken element: that is an assertion.
    int put_filled(uint32_t position)
    {
        Element *element = find(position);
        if (element == nullptr || element->state != State::kAllocated)
            return -1;
        element->state = State::kFilled;
        ++filled_count_;
        return 0;
    }

    const Element *take()
    {
        for (Element &element : out_) {
            if (element.state == State::kTaken)
                continue;
            if (element.state != State::kFilled)
                return nullptr;
            element.state = State::kTaken;
            --filled_count_;
            return &element;
        }
        return nullptr;
    }

    // Not for an allocated element: that is an assertion.
    int put_empty(uint32_t position)
    {
        Element *element = find(position);
        if (element == nullptr || element->state != State::kTaken)
            return -1;
        out_.erase(out_.begin() + (element - out_.data()));
        ++empty_count_;
        return 0;
    }

    void clear()
    {
        out_.clear();
        end_ = 0;
        empty_count_ = element_count_;
        filled_count_ = 0;
    }

private:
    VarQueueGeometry geometry_;
    uint32_t element_count_;
    std::vector<Element> out_;   // placement order
    uint32_t end_ = 0;          // where the next element goes, room allowing
    uint32_t empty_count_ = 0;  // two's complement, as the library keeps it
    uint32_t filled_count_ = 0;
};

struct VarQueueOp {
    enum Kind { kGet, kFill, kTake, kGiveBack, kStalePut, kClear };
    Kind kind;
    uint32_t arg;  // kGet: the size; kFill, kGiveBack, kStalePut: which element
};

// Data that reads as a lattice of headers, one every `header_words` words
// from the buffer's start: the status of a taken element, a previous link
// to the header before and a next link to the header after, each of which
// names this one back. `word` is the position in the buffer.
inline uint32_t header_like_word(uint32_t word, uint32_t header_words)
{
    switch (word % header_words) {
    case 0: return 0xC0000000u | (word & 0xFF);
    case 1: return word - 1 - header_words;
    case 2: return word - 2 + header_words;
    default: return 0;
    }
}

inline std::string describe(const VarQueueOp &op)
{
    static const char *const names[] = {"get", "fill", "take", "give back", "stale put", "clear"};
    return std::string(names[op.kind]) + "(" + std::to_string(op.arg) + ")";
}

// Owns one library queue and its model; apply() runs an operation on both
// and returns "" when every result, both counts and the content of every
// element out agree, else what differed. Content is a pattern named by the
// element's serial number, written in full when the element is placed.
class VarQueueChecker {
public:
    explicit VarQueueChecker(const TOSVarQueueParam &param)
    {
        const std::optional<VarQueueGeometry> geometry = varqueue_geometry(param);
        const int32_t result = OSVarQueue_Initial(&handle_, &param);
        if (geometry && result == 0)
            model_.emplace(*geometry, param.dwElementCount);
        else if (geometry || result != 2 || handle_ != nullptr)
            mismatch_ = "creation gave " + std::to_string(result) + ", model " + (geometry ? "creates" : "refuses");
    }
    ~VarQueueChecker() { OSVarQueue_Release(&handle_); }
    VarQueueChecker(const VarQueueChecker &) = delete;
    VarQueueChecker &operator=(const VarQueueChecker &) = delete;

    // "" when creation agreed with the model.
    const std::string &creation_mismatch() const { return mismatch_; }
    bool usable() const { return model_.has_value(); }
    const VarQueueModel &model() const { return *model_; }
    uint32_t buffer_bytes() const { return model_->geometry().buffer_words * 4; }

    std::string apply(const VarQueueOp &op)
    {
        std::string error;
        switch (op.kind) {
        case VarQueueOp::kGet: error = get(op.arg); break;
        case VarQueueOp::kFill: error = put(op.arg, true); break;
        case VarQueueOp::kTake: error = take(); break;
        case VarQueueOp::kGiveBack: error = put(op.arg, false); break;
        case VarQueueOp::kStalePut: error = stale_put(op.arg); break;
        case VarQueueOp::kClear:
            OSVarQueue_ClearElements(handle_);
            model_->clear();
            break;
        }
        if (error.empty())
            error = compare_counts();
        if (error.empty())
            error = compare_contents();
        return error.empty() ? error : describe(op) + ": " + error;
    }

private:
    // Byte i of the element's data: every third element's data imitates
    // headers (little-endian words, as on every target of the library).
    uint8_t pattern(const VarQueueModel::Element &element, uint32_t i) const
    {
        if (element.serial % 3 == 0) {
            const uint32_t word = element.position + model_->geometry().header_words + i / 4;
            return static_cast<uint8_t>(header_like_word(word, model_->geometry().header_words) >> (8 * (i % 4)));
        }
        return static_cast<uint8_t>(element.serial * 151u + i * 7u + (i >> 8) + 1u);
    }

    std::string content_error(const VarQueueModel::Element &element) const
    {
        const auto *bytes = static_cast<const uint8_t *>(address_of(element.position));
        for (uint32_t i = 0; i < element.size; ++i)
            if (bytes[i] != pattern(element, i))
                return "content of the element at " + std::to_string(element.position) + " changed at byte " +
                       std::to_string(i);
        return "";
    }

    void *address_of(uint32_t position) const
    {
        return base_ + position + model_->geometry().header_words;
    }

    uint32_t position_of(const void *address) const
    {
        return static_cast<uint32_t>(static_cast<const uint32_t *>(address) - base_) -
               model_->geometry().header_words;
    }

    std::string get(uint32_t size)
    {
        void *element = OSVarQueue_GetElementFromEmptyQueue(handle_, size);
        const std::optional<uint32_t> position = model_->place(size, ++serial_);
        if (!position)
            return element == nullptr ? "" : "placed where the model refuses";
        if (element == nullptr)
            return "refused where the model places at " + std::to_string(*position);
        const uintptr_t unit = uintptr_t{1} << model_->geometry().align_bits;
        if (reinterpret_cast<uintptr_t>(element) % unit != 0)
            return "address not aligned to " + std::to_string(unit);
        // The first element after creation stands at position 0 and so
        // tells where the buffer starts.
        if (base_ == nullptr)
            base_ = static_cast<uint32_t *>(element) - model_->geometry().header_words;
        if (element != address_of(*position))
            return "placed at " + std::to_string(position_of(element)) + ", model at " + std::to_string(*position);
        auto *bytes = static_cast<uint8_t *>(element);
        const VarQueueModel::Element &placed = model_->out().back();
        for (uint32_t i = 0; i < size; ++i)
            bytes[i] = pattern(placed, i);
        handed_out_.insert(*position);
        return "";
    }

    // Picks the index-th element out that is in one of the two states.
    const VarQueueModel::Element *pick(uint32_t index, VarQueueModel::State a, VarQueueModel::State b) const
    {
        std::vector<const VarQueueModel::Element *> candidates;
        for (const VarQueueModel::Element &element : model_->out())
            if (element.state == a || element.state == b)
                candidates.push_back(&element);
        return candidates.empty() ? nullptr : candidates[index % candidates.size()];
    }

    // Fills an element not taken, or gives back one not allocated: the
    // states in which the library answers rather than asserts.
    std::string put(uint32_t index, bool to_filled)
    {
        using State = VarQueueModel::State;
        const auto *element = to_filled ? pick(index, State::kAllocated, State::kFilled)
                                        : pick(index, State::kTaken, State::kFilled);
        if (element == nullptr)
            return "";
        const uint32_t position = element->position;
        const int32_t result = to_filled ? OSVarQueue_PutElementToFilledQueue(handle_, address_of(position))
                                         : OSVarQueue_PutElementToEmptyQueue(handle_, address_of(position));
        return compare_result(result, to_filled ? model_->put_filled(position) : model_->put_empty(position));
    }

    std::string take()
    {
        uint32_t size = 0xDEADBEEF;
        void *element = OSVarQueue_GetElementFromFilledQueue(handle_, &size);
        const VarQueueModel::Element *expected = model_->take();
        if (expected == nullptr)
            return element == nullptr && size == 0xDEADBEEF ? "" : "took where the model has nothing to take";
        if (element == nullptr)
            return "nothing taken where the model takes " + std::to_string(expected->position);
        if (element != address_of(expected->position))
            return "took " + std::to_string(position_of(element)) + ", model " + std::to_string(expected->position);
        if (size != expected->size)
            return "reported size " + std::to_string(size) + ", model " + std::to_string(expected->size);
        return content_error(*expected);
    }

    // An address where no element out starts: one handed out earlier whose
    // element is gone (by a give-back or a clear), any word of the buffer,
    // or a byte past an element's start. Both Puts must refuse it.
    std::string stale_put(uint32_t index)
    {
        if (base_ == nullptr)
            return "";
        const bool to_filled = (index & 1) != 0;
        const uint32_t choice = index >> 3;
        const uint8_t *address = nullptr;
        switch (index >> 1 & 3) {
        case 0: {
            std::vector<uint32_t> stale;
            for (uint32_t position : handed_out_)
                if (model_->find(position) == nullptr)
                    stale.push_back(position);
            if (!stale.empty())
                address = static_cast<const uint8_t *>(address_of(stale[choice % stale.size()]));
            break;
        }
        case 1:
        case 2: {
            const uint32_t word = choice % model_->geometry().buffer_words;
            if (word >= model_->geometry().header_words &&
                model_->find(word - model_->geometry().header_words) == nullptr)
                address = reinterpret_cast<const uint8_t *>(base_ + word);
            break;
        }
        default:
            if (!model_->out().empty())
                address = static_cast<const uint8_t *>(
                              address_of(model_->out()[choice % model_->out().size()].position)) +
                          1 + choice % 3;
            break;
        }
        if (address == nullptr)
            return "";
        void *element = const_cast<uint8_t *>(address);
        const int32_t result = to_filled ? OSVarQueue_PutElementToFilledQueue(handle_, element)
                                         : OSVarQueue_PutElementToEmptyQueue(handle_, element);
        return compare_result(result, -1);
    }

    static std::string compare_result(int32_t result, int expected)
    {
        return result == expected ? "" : "result " + std::to_string(result) + ", model " + std::to_string(expected);
    }

    std::string compare_counts() const
    {
        const int32_t empty = OSVarQueue_GetEmptyQueueCount(handle_);
        const int32_t filled = OSVarQueue_GetFilledQueueCount(handle_);
        if (empty != model_->empty_count())
            return "empty count " + std::to_string(empty) + ", model " + std::to_string(model_->empty_count());
        if (filled != model_->filled_count())
            return "filled count " + std::to_string(filled) + ", model " + std::to_string(model_->filled_count());
        return "";
    }

    std::string compare_contents() const
    {
        for (const VarQueueModel::Element &element : model_->out()) {
            std::string error = content_error(element);
            if (!error.empty())
                return error;
        }
        return "";
    }

    TOSHandle handle_ = nullptr;
    std::optional<VarQueueModel> model_;
    std::string mismatch_;
    uint32_t *base_ = nullptr;       // buffer start, known from the first placement
    uint32_t serial_ = 0;
    std::set<uint32_t> handed_out_;  // positions ever handed out
};

} // namespace vxtest
