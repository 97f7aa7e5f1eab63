// What one poll and one API body cost, per record.
#include <benchmark/benchmark.h>

#include "domains/change_layer.h"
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

// What a load costs in memory once its rows are read: the view's 10 000
// sites with 0 or 1 000 changes on top (900 on sites of the view, 100 new).
void ChangeLayerLoad(benchmark::State& state) {
  varnel::DomainList list;
  varnel::ChangeLayer layer(list, varnel::ChangeLayer::Lasting::kInTable, [] { return std::chrono::system_clock::now(); });
  const varnel::Records view = makeRecords(10000);
  std::vector<varnel::SiteChange> rows;
  for (std::int64_t i = 1; i <= state.range(0); ++i) {
    std::string name = i <= state.range(0) * 9 / 10 ? "site-" : "extra-";
    name += std::to_string(i <= state.range(0) * 9 / 10 ? i * 11 : i);
    name += ".example.com";
    std::string host = name;
    host.insert(0, 1, 'h');
    rows.push_back({name, {host}, i % 2 == 0, false, {"bench", varnel::UtcTime(std::chrono::seconds(i)), std::nullopt, "bench"}});
  }
  for (auto _ : state) {
    // Each round a list unlike the last, as a load that changes something.
    varnel::Records next = view;
    next.pop_back();
    layer.loaded(std::move(next), rows, layer.mark());
    layer.loaded(view, rows, layer.mark());
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(ChangeLayerLoad)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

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
