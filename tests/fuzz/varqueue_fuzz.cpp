// libFuzzer target for the variable-size element queue: the input chooses
// a queue and a run of operations, which the checker applies to the library
// and to the reference model. Any difference, and any sanitizer report,
// stops the run with the input saved.
#include "varqueue_model.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kMaxOperations = 4096;

// Reads the input front to back; past its end every read gives 0.
class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint32_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t u16() { return u8() | u8() << 8; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// Small buffers, so that the run wraps often; alignment exponents 0 to 7,
// and now and then one the queue must refuse.
TOSVarQueueParam decode_param(Bytes &in)
{
    const uint32_t flags = in.u8();
    TOSVarQueueParam param{};
    param.dwAlignBits = (flags & 0xF0) == 0xF0 ? 31 + (flags & 7) : flags & 7;
    param.dwBufferSize = (flags & 8) != 0 ? 0 : in.u16() % 4096;
    param.dwElementCount = in.u8() % 32;
    param.dwMaxElementSize = in.u16() % 256;
    return param;
}

uint32_t decode_size(Bytes &in, uint32_t buffer_bytes)
{
    const uint32_t choice = in.u8();
    switch (choice >> 6) {
    case 0: return choice & 63;
    case 1: return in.u16() % (buffer_bytes / 2 + 1);
    case 2: return in.u16() % (buffer_bytes + 64);
    default: {
        const uint32_t huge[] = {0x3FFFFFFF, 0x40000000, 0x40000001, 0x7FFFFFFF, 0xFFFFFFE1, 0xFFFFFFFF};
        return huge[choice % 6];
    }
    }
}

vxtest::VarQueueOp decode_op(Bytes &in, uint32_t buffer_bytes)
{
    const uint32_t kind = in.u8();
    switch (kind % 8) {
    case 0:
    case 1: return {vxtest::VarQueueOp::kGet, decode_size(in, buffer_bytes)};
    case 2:
    case 3: return {vxtest::VarQueueOp::kFill, in.u8()};
    case 4: return {vxtest::VarQueueOp::kTake, 0};
    case 5:
    case 6: return {vxtest::VarQueueOp::kGiveBack, in.u8()};
    default:
        if (kind >> 3 == 31)
            return {vxtest::VarQueueOp::kClear, 0};
        return {vxtest::VarQueueOp::kStalePut, in.u8()};
    }
}

[[noreturn]] void report(const char *what, int operation, const std::string &error)
{
    std::fprintf(stderr, "varqueue_fuzz: %s %d: %s\n", what, operation, error.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bytes in(data, size);
    vxtest::VarQueueChecker checker(decode_param(in));
    if (!checker.creation_mismatch().empty())
        report("creation", 0, checker.creation_mismatch());
    if (!checker.usable())
        return 0;
    for (int i = 0; i < kMaxOperations && !in.empty(); ++i) {
        const std::string error = checker.apply(decode_op(in, checker.buffer_bytes()));
        if (!error.empty())
            report("operation", i, error);
    }
    return 0;
}
