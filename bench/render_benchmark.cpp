// What one poll and one API body cost, per record.
#include <benchmark/benchmark.h>

#include "domains/domain_json.h"
#include "domains/domain_list.h"
#include "document/document_handler.h"
#include "document/rendered_document.h"
#include "document/traefik_document.h"
#include "status/site_list_json.h"

namespace {

varnel::Records makeRecords(std::int64_t count) {
  varnel::Records records = varnel::DomainList::startNew();
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string name = "site-" + std::to_string(i) + ".example.com";
    records.push_back(std::make_shared<const varnel::Domain>(varnel::Domain{name, {name}, true, i % 2 == 0}));
  }
  return records;
}

void RenderDocument(benchmark::State& state) {
  const varnel::Records records = makeRecords(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string document = varnel::renderDocument(records);
    bytes = document.size();
    benchmark::DoNotOptimize(document.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["ns_per_record"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(RenderDocument)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMicrosecond);

// A poll of a version already rendered: the snapshot and the shared answer.
void PollOfARenderedVersion(benchmark::State& state) {
  varnel::DomainList list;
  list.replace(makeRecords(state.range(0)));
  const varnel::DocumentHandler handler(list);
  const varnel::Request request;
  for (auto _ : state) benchmark::DoNotOptimize(handler.serve(request).shared.get());
}
BENCHMARK(PollOfARenderedVersion)->Arg(100)->Arg(10000);

// What a new version costs, once: the render, its tag and its gzip form.
void NewVersionWithGzip(benchmark::State& state) {
  const varnel::Records records = makeRecords(state.range(0));
  auto snapshot = std::make_shared<const varnel::Records>(records);
  for (auto _ : state) {
    const varnel::RenderedDocument document(snapshot);
    benchmark::DoNotOptimize(document.gzip().get());
  }
}
BENCHMARK(NewVersionWithGzip)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The status page's list of a new version: made once, like the document,
// and compressed for the browsers that ask.
void StatusListNewVersionWithGzip(benchmark::State& state) {
  auto snapshot = std::make_shared<const varnel::Records>(makeRecords(state.range(0)));
  const varnel::DocumentForm form = varnel::siteListForm();
  std::size_t bytes = 0;
  std::size_t compressed = 0;
  for (auto _ : state) {
    const varnel::RenderedDocument list(snapshot, form);
    bytes = list.plain()->body.size();
    const auto gzip = list.gzip();
    compressed = gzip ? gzip->body.size() : 0;
    benchmark::DoNotOptimize(gzip.get());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["gzip_bytes"] = static_cast<double>(compressed);
}
BENCHMARK(StatusListNewVersionWithGzip)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void DecodeBody(benchmark::State& state) {
  const std::string body =
      R"({"name":"shop.example.com","hosts":["shop.example.com","www.shop.example.com"],"enable":true,"tls":true})";
  for (auto _ : state) benchmark::DoNotOptimize(varnel::decodeDomain(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(DecodeBody);

}  // namespace
