// The reply framing against arbitrary streams of modem bytes: the framing
// code, fed from a buffer, must agree with a plain model of its rule, ask
// for 512 bytes at most and stop asking once a read has failed.
//
// Built as a libFuzzer target (clang), and with replay_main.cpp as a
// regression test that runs the committed corpus.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "reply_framing.h"

namespace {

struct model_result {
    int error = 0;
    std::string_view captured;
    std::size_t reads = 0;  // read calls, the failing one included
};

// The rule, written plainly: discard through the first three line feeds in a
// row within 256 bytes (or 256 bytes), then capture through the first line
// feed of the first pair within the next 256 bytes (or 256 bytes). A stream
// that ends too soon fails with EIO, keeping what the capture had read.
model_result model(std::string_view stream)
{
    model_result result;
    const std::size_t triple = stream.substr(0, 256).find("\n\n\n");
    std::size_t discarded = 256;
    if (triple != std::string_view::npos) {
        discarded = triple + 3;
    }
    else if (stream.size() < 256) {
        return {EIO, {}, stream.size() + 1};
    }
    result.reads = discarded;
    const std::string_view rest = stream.substr(discarded);
    if (const std::size_t pair = rest.substr(0, 256).find("\n\n"); pair != std::string_view::npos) {
        result.captured = rest.substr(0, pair + 1);
        result.reads += pair + 2;
    }
    else if (rest.size() < 256) {
        result.error = EIO;
        result.captured = rest;
        result.reads += rest.size() + 1;
    }
    else {
        result.captured = rest.substr(0, 256);
        result.reads += 256;
    }
    return result;
}

// A modem that sends `stream`, then hangs up.
struct stream_source {
    std::string_view stream;
    std::size_t reads = 0;
    bool failed = false;

    int operator()(char& cell)
    {
        if (failed) {
            std::fputs("read after a failed read\n", stderr);
            std::abort();
        }
        ++reads;
        if (stream.empty()) {
            failed = true;
            return EIO;
        }
        cell = stream.front();
        stream.remove_prefix(1);
        return 0;
    }
};

void expect(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "reply framing differs from the model: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view stream(reinterpret_cast<const char*>(data), size);
    stream_source source{stream};
    reply_framing::line_buffer reply{};
    std::size_t captured = 0;
    const int error = reply_framing::frame_reply(source, reply, captured);

    const model_result expected = model(stream);
    expect(source.reads <= 512, "more than 512 reads");
    expect(source.reads == expected.reads, "number of reads");
    expect(error == expected.error, "error code");
    expect(captured <= reply.size(), "count beyond the buffer");
    expect(std::string_view(reply.data(), captured) == expected.captured, "captured bytes");
    return 0;
}
