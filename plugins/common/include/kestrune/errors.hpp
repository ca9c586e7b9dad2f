#pragma once

#include "kestrune/json_text.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrune {

// An HTTP error status from the service, with its decoded JSON body.
class ApiError : public std::runtime_error {
  public:
    ApiError(int status, json body);

    int status() const noexcept { return status_; }
    const json& body() const noexcept { return body_; }

    // "HTTP <status>: " followed by the body's "error" text, or the whole body.
    static std::string message_for(int status, const json& body);

  private:
    int status_;
    json body_;
};

// Why a request or connection got no complete reply. What the retry rules
// decide (pipeline::is_unreachable) and what the dock shows both hang on it.
enum class TransportKind {
    timeout,  // a connect or read limit passed
    refused,  // nothing listens there
    dns,      // the name does not resolve
    tls,      // the handshake or the peer's certificate failed
    network,  // reset, dropped or truncated on the way
    protocol, // the peer spoke, but not HTTP (or WebSocket) we can use
    file,     // a local file the request reads or writes failed
    closed,   // a long-lived connection is gone (WebSocket, the Meld channel)
};

// The one-word name of a kind ("timeout", "refused", ...): the dock's
// "Offline (…)" texts and the helper's events carry it.
std::string_view kind_text(TransportKind kind) noexcept;

// The request never got a complete HTTP reply: name resolution, refused or
// reset connections, TLS failures, time-outs, truncated replies.
class TransportError : public std::runtime_error {
  public:
    TransportError(TransportKind kind, const std::string& message);
    TransportKind kind() const noexcept { return kind_; }

  private:
    TransportKind kind_;
};

// A deadline passed: a connect or read limit of a request, a child process,
// or the pipeline's wait for a finished clip.
class TimeoutError : public TransportError {
  public:
    explicit TimeoutError(const std::string& message)
        : TransportError(TransportKind::timeout, message) {}
};

// A success reply that could not be decoded, or lacks a field the caller needs.
class DecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The service answered an upload with 201 but without a usable "clip_id":
// it has the clip, so sending it again would spend the allowance twice.
class UnconfirmedUpload : public DecodeError {
  public:
    using DecodeError::DecodeError;
};

// The most bytes of a text from outside (an error message of the service)
// that events and log lines carry.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 4096;

// `text`, cut to at most `max_bytes` (on a character boundary) with "…" added.
std::string cut_message(std::string_view text, std::size_t max_bytes = MAX_MESSAGE_BYTES);

// A one-word name of a failure's kind, for the "Offline (…)" and similar texts.
std::string failure_kind(const std::exception& error);

} // namespace kestrune
