/*
 * Checks the input twice, first as a single message body and then as a stream of frames read from
 * a memory file. Each frame read is encoded again and added to a running copy that must match the
 * start of the input, and its body goes through the same message checks. The status that ends the
 * stream is then compared with how many input bytes that copy accounts for.
 */
#include "native_frames_fuzz_entry.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browser/frame.h"
#include "browser/message.h"

namespace pravellix::browser {
namespace {

[[noreturn]] void NativeFramesBroken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "native_frames invariant broken: %s: %.*s\n", what,
               static_cast<int>(detail.size() > 200 ? 200 : detail.size()), detail.data());
  std::abort();
}

void CheckBody(std::string_view body) {
  // No decode result is looked at, so whatever a malformed body leaves in the message has to
  // survive the round trip too.
  Message message;
  DecodeMessage(body, message);
  const std::string encoded = dataToBytes(message);
  Message again;
  DecodeMessage(encoded, again);
  // Messages are compared, not bytes, because one message can be spelled in more than one way in
  // JSON.
  if (!(again == message)) NativeFramesBroken("message round trip", encoded);

  if (message.Action != "tunnel") return;
  TunnelAction action;
  DecodeTunnelAction(message.Payload, action);
  const std::string logged = MaskedForLog(action);
  for (char c : logged) {
    if (static_cast<unsigned char>(c) < 0x20) NativeFramesBroken("control character in the log form", logged);
  }
  // The log form may tell whether there is a key, never anything of its value.
  TunnelAction other_key = action;
  other_key.ApiKey = action.ApiKey.empty() ? "" : "a different key";
  if (MaskedForLog(other_key) != logged) NativeFramesBroken("API key shows in the log form", logged);
}

// The input as the host's standard input: a memory file holds it all, so a blocking reader can
// have it without a writer on the other end.
int InputDescriptor(std::string_view bytes) {
  int fd = memfd_create("native-frames-input", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop continues from the count already done.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // Writing left the offset at the end of the file; without the rewind the reader would see an
  // empty input.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void CheckFrames(std::string_view input) {
  int fd = InputDescriptor(input);
  // Failing to get a descriptor skips the frame checks and is not reported as a broken invariant.
  if (fd < 0) return;
  NativeMessageReader reader(fd);
  std::string consumed;
  NativeMessageReader::Result r;
  for (;;) {
    r = reader.Next();
    if (r.status != NativeMessageReader::Status::kFrame) break;
    if (r.body.size() != r.length) NativeFramesBroken("body size differs from its prefix", r.body);
    // For the bytes 02 00 00 00 'h' 'i' 05 this copy grows to 6 of 7 bytes, and the lone 05 must
    // then be reported as kEndMidFrame.
    consumed += EncodeFrame(r.body);
    if (consumed.size() > input.size() || input.compare(0, consumed.size(), consumed) != 0) {
      NativeFramesBroken("frames are not the input", consumed);
    }
    CheckBody(r.body);
  }
  ::close(fd);
  switch (r.status) {
    case NativeMessageReader::Status::kEnd:
      if (consumed.size() != input.size()) NativeFramesBroken("end reported with bytes left", input);
      break;
    case NativeMessageReader::Status::kEndMidFrame:
      if (consumed.size() >= input.size()) NativeFramesBroken("mid-frame end without bytes left", input);
      break;
    case NativeMessageReader::Status::kTooLarge:
      if (r.length <= kMaxMessageBytes) NativeFramesBroken("acceptable length refused", input);
      break;
    case NativeMessageReader::Status::kReadError:
      // NativeFramesBroken does not return, so control cannot fall into the next case.
      NativeFramesBroken("read error on a memory file", input);
    // The loop leaves only on another status; this case completes the switch.
    case NativeMessageReader::Status::kFrame:
      break;
  }
}

}  // namespace

int NativeFramesFuzzOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Decoding the raw input lets it reach the message decoder without needing a valid length
  // prefix.
  CheckBody(input);
  CheckFrames(input);
  return 0;
}

}  // namespace pravellix::browser
