#include "inspect/http_observer.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cctype>

namespace pravellix::inspect {

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

constexpr size_t kSampleBytes = 256;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string_view MessageHead::Field(std::string_view name) const {
  for (const auto& [field, value] : fields) {
    if (EqualsNoCase(field, name)) return value;
  }
  return {};
}

// Beast's parser, reporting to the sink as it goes: the head once it is complete, then each body
// piece (chunk framing already removed) in the same call, so a head always comes before its body.
class HttpObserver::ParserApi {
 public:
  virtual ~ParserApi() = default;
  virtual size_t Put(std::string_view in, error_code& ec) = 0;
  virtual void PutEof(error_code& ec) = 0;
  virtual bool Done() const = 0;
  virtual bool HeaderDone() const = 0;
};

namespace {

template <bool isRequest>
class ReportingParser final : public HttpObserver::ParserApi, private http::basic_parser<isRequest> {
 public:
  ReportingParser(MessageSink& sink, size_t head_limit, bool no_body) : sink_(sink) {
    this->header_limit(static_cast<std::uint32_t>(std::min<size_t>(head_limit, UINT32_MAX)));
    this->body_limit(boost::none);  // bodies of any size pass; only a preview is kept
    this->eager(true);              // the body is reported in the same call as its head
    if (no_body) this->skip(true);
  }

  size_t Put(std::string_view in, error_code& ec) override {
    input_ = in;
    return this->put(boost::asio::const_buffer(in.data(), in.size()), ec);
  }
  void PutEof(error_code& ec) override { this->put_eof(ec); }
  bool Done() const override { return this->is_done(); }
  bool HeaderDone() const override { return this->is_header_done(); }

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, error_code&) override {
    head_.method.assign(method.data(), method.size());
    head_.target.assign(target.data(), target.size());
    head_.version = version;
  }
  void on_response_impl(int code, boost::beast::string_view reason, int version, error_code&) override {
    head_.status = code;
    head_.reason.assign(reason.data(), reason.size());
    head_.version = version;
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    head_.fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {
    // The head is all of the input up to its empty line: the parser needs it in one piece.
    size_t end = input_.find("\r\n\r\n");
    head_.raw.assign(input_.substr(0, end == std::string_view::npos ? input_.size() : end + 4));
    head_.chunked = this->chunked();
    if (auto length = this->content_length()) head_.content_length = *length;
    if constexpr (isRequest) {
      head_.upgrade = this->upgrade() || head_.method == "CONNECT";
    } else {
      head_.upgrade = head_.status == 101;
    }
    sink_.HeadParsed(isRequest, std::move(head_));
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    sink_.BodyBytes(isRequest, std::string_view(body.data(), body.size()));
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    sink_.BodyBytes(isRequest, std::string_view(body.data(), body.size()));
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  MessageSink& sink_;
  MessageHead head_;
  std::string_view input_;
};

}  // namespace

HttpObserver::HttpObserver(bool is_request, MessageSink& sink, size_t head_limit)
    : is_request_(is_request), sink_(sink), head_limit_(head_limit) {}

HttpObserver::~HttpObserver() = default;

void HttpObserver::Fail(std::string_view why, std::string_view sample) {
  opaque_ = true;
  parser_.reset();
  sink_.Unparsed(is_request_, why, sample.substr(0, std::min(sample.size(), kSampleBytes)));
  carry_.clear();
  carry_.shrink_to_fit();
}

void HttpObserver::Feed(std::string_view bytes) {
  if (opaque_ || bytes.empty()) return;
  if (carry_.empty()) {
    Run(bytes);
    return;
  }
  // The parser wants the rest of a head (or of a chunk line) in one piece with what came before.
  std::string work = std::move(carry_);
  carry_.clear();
  work.append(bytes);
  Run(work);
}

void HttpObserver::Run(std::string_view in) {
  while (!in.empty() && !opaque_) {
    if (!parser_) {
      sink_.MessageStarted(is_request_);  // may say the answer has no body (HEAD)
      if (is_request_) {
        parser_ = std::make_unique<ReportingParser<true>>(sink_, head_limit_, false);
      } else {
        parser_ = std::make_unique<ReportingParser<false>>(sink_, head_limit_, next_no_body_);
      }
      next_no_body_ = false;
    }
    error_code ec;
    size_t n = parser_->Put(in, ec);
    if (ec == http::error::need_more) {
      in.remove_prefix(std::min(n, in.size()));
      if (in.size() > head_limit_) {
        Fail(parser_ && parser_->HeaderDone() ? "chunk header too large" : "header too large", in);
        return;
      }
      carry_.assign(in);
      return;
    }
    if (ec) {
      Fail(ec.message(), in.substr(std::min(n, in.size())));
      return;
    }
    in.remove_prefix(std::min(n, in.size()));
    if (parser_->Done()) {
      parser_.reset();
      sink_.MessageDone(is_request_);
    } else if (n == 0) {
      carry_.assign(in);  // nothing taken and nothing wrong: wait for more
      return;
    }
  }
}

void HttpObserver::End() {
  if (opaque_ || !parser_) return;
  error_code ec;
  if (carry_.empty() && parser_->HeaderDone()) parser_->PutEof(ec);
  const bool done = !ec && parser_->Done() && carry_.empty();
  parser_.reset();
  carry_.clear();
  if (done) {
    sink_.MessageDone(is_request_);
  } else {
    sink_.CutOff(is_request_);
  }
}

}  // namespace pravellix::inspect
