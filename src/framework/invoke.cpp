/*
 * Delivers at most one answer per command through a Responder's sink, and looks up an Invoke's
 * headers. claim's atomic compare-exchange lets only the first of resolve, resolve_bytes, reject
 * or the destructor send; later calls do nothing. A Responder destroyed unanswered sends an error.
 */
#include "framework/invoke.hpp"

#include <algorithm>
#include <cctype>

namespace fw {

Responder::Responder(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}

Responder::~Responder() {
  if (claim()) {
    Answer a;
    a.kind = Answer::Kind::Error;
    a.text = "Command " + command_ + " ended without an answer.";
    sink_(std::move(a));
  }
}

bool Responder::claim() {
  bool expected = false;
  return answered_.compare_exchange_strong(expected, true);
}

void Responder::resolve(const Json& value) {
  std::string text;
  // A value that fails to serialize is answered as an error carrying the serializer's message.
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    reject(e.what());
    return;
  }
  // Serialization comes before the claim, so a failed dump leaves the claim free for reject.
  if (!claim()) return;
  Answer a;
  a.kind = Answer::Kind::Json;
  a.text = std::move(text);
  sink_(std::move(a));
}

void Responder::resolve_bytes(Bytes bytes) {
  if (!claim()) return;
  Answer a;
  a.kind = Answer::Kind::Bytes;
  a.bytes = std::move(bytes);
  sink_(std::move(a));
}

void Responder::reject(std::string sentence) {
  if (!claim()) return;
  Answer a;
  a.kind = Answer::Kind::Error;
  a.text = std::move(sentence);
  sink_(std::move(a));
}

const std::string* Invoke::header(std::string_view name) const {
  // Names compare case-insensitively byte by byte, and the first matching header wins.
  auto lower_eq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (const auto& h : headers)
    if (lower_eq(h.name, name)) return &h.value;
  return nullptr;
}

std::string not_found_text(std::string_view key) { return "Command " + std::string(key) + " not found"; }
std::string not_allowed_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

}  // namespace fw
