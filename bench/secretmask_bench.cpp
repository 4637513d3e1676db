// The cost of the secret registry's mask per byte of text: a registry of
// ten secrets (API keys of 40 characters with "/" and "+") masks 1 MB of
// text with no secret and no escape (one walk of the automaton), of JSON
// with escapes and no secret (the walk over the decoded text too), of JSON
// with a form of a secret every 4 KiB (plain, upper case, PHP's "\/",
// \u-escaped, percent-encoded, base64), and of the same with JSON documents
// in its strings (escaped backslashes: a second level to decode and
// search); beside it, for scale, ten exact searches of the same text (the
// mask before it knew forms), and the build of the automaton that a new
// secret costs, with the memory it takes.
//
//   secretmask_bench [--benchmark_filter=...]
//
// Google Benchmark prints the throughput of each as bytes_per_second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "kit/base64.h"
#include "kit/secretforms.h"
#include "kit/secretregistry.h"

namespace {

constexpr size_t kTextBytes = 1000 * 1000;  // below 1 MiB, the most that is decoded a second level

std::vector<std::string> Keys() {
  std::mt19937 random(48);
  const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/+";
  std::vector<std::string> keys;
  for (int k = 0; k < 10; ++k) {
    std::string key = "sk-proj-";
    for (int i = 0; i < 32; ++i) key.push_back(chars[random() % chars.size()]);
    keys.push_back(key);
  }
  return keys;
}

const kit::SecretRegistry& Registry() {
  static auto* r = [] {
    auto* reg = new kit::SecretRegistry();
    for (const auto& k : Keys()) reg->Add(k);
    return reg;
  }();
  return *r;
}

// Prose and JSON of about kTextBytes; with escapes, strings carry "\/",
// "\"", "\u00e9" and "%20"; with hits, a form of a key every 4 KiB.
std::string Text(bool escapes, bool hits, bool nested = false) {
  std::mt19937 random(7);
  const std::vector<std::string> words = {"the", "model", "answered", "with", "a", "list", "of", "files", "and",
                                          "their", "sizes", "error", "request", "token", "limit", "reached"};
  std::vector<std::string> keys = Keys();
  std::string out;
  out.reserve(kTextBytes + 4096);
  size_t next_hit = 4096;
  int form = 0;
  while (out.size() < kTextBytes) {
    out += "{\"id\":" + std::to_string(random() % 100000) + ",\"text\":\"";
    for (int w = 0; w < 12; ++w) {
      out += words[random() % words.size()];
      out += escapes && w % 4 == 3 ? (w % 8 == 3 ? "\\/" : "\\u00e9%20") : " ";
    }
    if (escapes) out += "\\\"quoted\\\"";
    if (nested) out += "{\\\"inner\\\":\\\"line\\\\nline\\\"}";
    out += "\"},\n";
    if (hits && out.size() >= next_hit) {
      const std::string& key = keys[form % keys.size()];
      switch (form++ % 6) {
        case 0: out += key; break;
        case 1:
          for (char c : key) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
          break;
        case 2:
          for (char c : key) out += c == '/' ? std::string("\\/") : std::string(1, c);
          break;
        case 3:
          for (char c : key) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
          break;
        case 4:
          for (char c : key) out += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : fmt::format("%{:02X}", c);
          break;
        default: out += kit::Base64Encode("u:" + key); break;
      }
      out += "\n";
      next_hit += 4096;
    }
  }
  return out;
}

void Mask(benchmark::State& state, bool escapes, bool hits, bool nested = false) {
  const kit::SecretRegistry& r = Registry();
  const std::string text = Text(escapes, hits, nested);
  (void)r.Mask("warm up: builds the automaton");
  for (auto _ : state) {
    std::string masked = r.Mask(text);
    benchmark::DoNotOptimize(masked.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_MaskPlainNoHits(benchmark::State& state) { Mask(state, false, false); }
void BM_MaskEscapedJSONNoHits(benchmark::State& state) { Mask(state, true, false); }
void BM_MaskEscapedJSONHitEvery4K(benchmark::State& state) { Mask(state, true, true); }
// JSON documents in its strings: escaped backslashes, so the text is
// decoded once more and searched again.
void BM_MaskNestedJSONHitEvery4K(benchmark::State& state) { Mask(state, true, true, true); }

// Ten exact searches, for scale.
void BM_ExactFindOfTenKeys(benchmark::State& state) {
  const std::string text = Text(true, false);
  const std::vector<std::string> keys = Keys();
  for (auto _ : state) {
    size_t found = 0;
    for (const auto& k : keys) found += text.find(k) != std::string::npos;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// The automaton of ten keys, built once per change of the registry.
void BM_BuildFormsOfTenKeys(benchmark::State& state) {
  const std::vector<std::string> keys = Keys();
  size_t bytes = 0;
  for (auto _ : state) {
    kit::SecretForms forms(keys);
    bytes = forms.MemoryBytes();
    benchmark::DoNotOptimize(&forms);
  }
  state.counters["automaton_bytes"] = static_cast<double>(bytes);
}

}  // namespace

// The automaton of one secret of 4 KiB (a key file in an MCP server's
// environment), with its size.
void BM_BuildFormsOfA4KiBSecret(benchmark::State& state) {
  std::mt19937 random(9);
  std::string pem;
  for (int i = 0; i < 4096; ++i) pem.push_back(static_cast<char>('A' + random() % 58));
  size_t bytes = 0;
  for (auto _ : state) {
    kit::SecretForms forms({pem});
    bytes = forms.MemoryBytes();
    benchmark::DoNotOptimize(&forms);
  }
  state.counters["automaton_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_MaskPlainNoHits);
BENCHMARK(BM_MaskEscapedJSONNoHits);
BENCHMARK(BM_MaskEscapedJSONHitEvery4K);
BENCHMARK(BM_MaskNestedJSONHitEvery4K);
BENCHMARK(BM_ExactFindOfTenKeys);
BENCHMARK(BM_BuildFormsOfTenKeys);
BENCHMARK(BM_BuildFormsOfA4KiBSecret);

BENCHMARK_MAIN();
