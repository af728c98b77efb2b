#include "encoder/search_ahead.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "encoder/block_size_search.h"
#include "encoder/class_trials.h"

namespace vexa {

namespace {

constexpr int32_t kTop = kMaxTopBlock;
// The reach of a search around its block: the rows above whose symbols and
// classes it reads (context neighbours 3 rows up, the class above 1), the
// columns either side (3 left, 2 right, and the class above right at the
// next block); the border rule keeps every neighbour within these too.
constexpr int32_t kRowsAbove = 4;
constexpr int32_t kColumnsAside = 8;
constexpr int32_t kMapLevels = 4;

// Cell size of the split map of depth level + 1 (maps[level]).
constexpr int32_t map_cell(int32_t level) { return 4 << level; }

template <typename T>
void alias_array(Array2D<T>* to, const Array2D<T>& from) {
  to->rows = from.rows;
  to->height = from.height;
  to->width = from.width;
}

template <typename T>
void alias_buffer(Buffer<T>* to, const Buffer<T>& from) {
  to->storage.reset(const_cast<T*>(from.data()));
  to->size = from.size;
}

// A window of per-pixel rows a search may write: full rows (neighbours are
// reached by linear offsets), for rows first..first + capacity - 1 of an
// array of rows -1..height-1 (`border`) or 0..height-1.
template <typename T>
struct WindowRows {
  Buffer<T> cells;
  std::vector<T*> table;  // every row of the array; null outside the window
  int32_t capacity = 0, width = 0, first = 0, count = 0;
  bool border = false;

  void create(Array2D<T>* view, int32_t height, int32_t w, int32_t rows, bool with_border) {
    capacity = rows;
    width = w;
    border = with_border;
    allocate_buffer(&cells, static_cast<int64_t>(rows) * w);
    table.assign(static_cast<size_t>(height + (with_border ? 1 : 0)), nullptr);
    view->rows = table.data() + (with_border ? 1 : 0);
    view->height = height;
    view->width = w;
  }
  T** row_slot(int32_t y) { return &table[static_cast<size_t>(y + (border ? 1 : 0))]; }
  // Rows y0..y1-1 of the window from now on.
  void place(int32_t y0, int32_t y1) {
    for (int32_t y = first; y < first + count; ++y) *row_slot(y) = nullptr;
    first = y0;
    count = y1 - y0;
    for (int32_t y = y0; y < y1; ++y) *row_slot(y) = cells.data() + static_cast<int64_t>(y - y0) * width;
  }
};

// A thread's private state for searching one block: an EncoderState whose
// tables are the pass's own (aliased, never freed through it) and whose
// per-pixel arrays are rows of its own around the block.
struct SearchView {
  EncoderState view;
  WindowRows<int16_t> symbols;
  WindowRows<int8_t> classes;
  WindowRows<uint16_t> predictions, contexts;
  WindowRows<uint8_t> prediction_high;  // where the state has them
  WindowRows<uint8_t> maps[kMapLevels];

  // Rows for units of `unit_rows` rows.
  SearchView(const EncoderState* s, int32_t unit_rows) {
    EncoderState& v = view;
    v.params = s->params;
    v.prediction_limit = s->prediction_limit;
    v.source_maxval = s->source_maxval;
    v.stage = s->stage;
    v.codes_pixel_values = s->codes_pixel_values;
    v.range_limited_symbols = s->range_limited_symbols;
    v.pool = nullptr;  // a search ahead runs on its own thread
    alias_array(&v.coefficients, s->coefficients);
    alias_array(&v.thresholds, s->thresholds);
    alias_array(&v.samples, s->samples);
    v.references = s->references;
    alias_array(&v.plane_context, s->plane_context);
    std::copy_n(s->context_weights, kContextNeighbours, v.context_weights);
    v.ref_offsets.count = s->ref_offsets.count;
    v.ref_offsets.row_stride = s->ref_offsets.row_stride;
    alias_buffer(&v.ref_offsets.offsets, s->ref_offsets.offsets);
    alias_buffer(&v.ref_offsets.row_base, s->ref_offsets.row_base);
    alias_buffer(&v.ref_offsets.column_kind, s->ref_offsets.column_kind);
    alias_array(&v.level_of_context, s->level_of_context);
    alias_buffer(&v.window_base, s->window_base);
    alias_buffer(&v.window_submodel, s->window_submodel);
    std::copy_n(s->level_model, kLevelCount, v.level_model);
    v.model_widths = s->model_widths;
    alias_array(&v.stage1_costs, s->stage1_costs);
    const int32_t h = s->params.height, w = s->params.width;
    symbols.create(&v.error_symbols, h, w, kRowsAbove + unit_rows, true);
    classes.create(&v.pixel_class, h, w, kRowsAbove + unit_rows, false);
    v.levels_known = s->levels_known;
    predictions.create(&v.predictions, h, w, unit_rows, false);
    if (s->prediction_high.rows != nullptr) prediction_high.create(&v.prediction_high, h, w, unit_rows, false);
    contexts.create(&v.contexts, h, w, unit_rows, false);
    for (int32_t l = 0; l < kMapLevels; ++l)
      maps[l].create(&v.split_maps[l], s->split_maps[l].height, s->split_maps[l].width, kTop / map_cell(l) + 1, false);
  }
  ~SearchView() {
    // The aliased buffers belong to the pass's state.
    (void)view.ref_offsets.offsets.storage.release();
    (void)view.ref_offsets.row_base.storage.release();
    (void)view.ref_offsets.column_kind.storage.release();
    (void)view.window_base.storage.release();
    (void)view.window_submodel.storage.release();
  }
  SearchView(const SearchView&) = delete;
  SearchView& operator=(const SearchView&) = delete;
};

// The unit's rows and columns and those around it a search reads.
struct Reach {
  int32_t y0, x0, y1, x1;  // the unit
  int32_t height, width;   // its nominal size
  int32_t top, left, right;  // rows from `top` (the border row -1 at most), columns left..right-1
};

Reach reach_of(const EncoderState* s, int32_t y0, int32_t x0, int32_t height, int32_t width) {
  Reach r;
  r.y0 = y0;
  r.x0 = x0;
  r.height = height;
  r.width = width;
  r.y1 = std::min(y0 + height, s->params.height);
  r.x1 = std::min(x0 + width, s->params.width);
  r.top = std::max(-1, y0 - kRowsAbove);
  r.left = std::max(0, x0 - kColumnsAside);
  r.right = std::min(s->params.width, x0 + width + kColumnsAside);
  return r;
}

template <typename T>
void copy_cells(const Array2D<T>& from, Array2D<T>* to, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
  for (int32_t y = y0; y < y1; ++y) std::memcpy((*to)[y] + x0, from[y] + x0, sizeof(T) * static_cast<size_t>(x1 - x0));
}

// The cells of the split map `level` covering pixel rows y0..y1-1, columns
// x0..x1-1, as far as the map goes (its cells cover whole top blocks, also
// beyond the image, and a search clears those of a block kept whole).
struct MapCells {
  int32_t y0, y1, x0, x1;
};
MapCells map_cells(const Array2D<uint8_t>& map, int32_t level, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
  const int32_t c = map_cell(level);
  return {y0 / c, std::min(map.height, (y1 - 1) / c + 1), x0 / c, std::min(map.width, (x1 - 1) / c + 1)};
}

// The cells of the block itself.
MapCells block_map_cells(const Array2D<uint8_t>& map, int32_t level, const Reach& r) {
  return map_cells(map, level, r.y0, r.y0 + r.height, r.x0, r.x0 + r.width);
}

// What a search of one unit leaves: its symbols, classes and predictions
// and its split flags (units of at most kTop x kTop pixels), row after row.
struct BlockResult {
  int16_t symbols[kTop * kTop];
  int8_t classes[kTop * kTop];
  uint16_t predictions[kTop * kTop];
  uint8_t prediction_high[kTop * kTop];  // where the state has them
  uint8_t maps[kMapLevels][(kTop / 4) * (kTop / 4)];
};

// Where a search ahead reads a unit around it: from the pass's state (its
// own unit and the one to its right, as before the pass, and units the pass
// has taken) or from the unit's search ahead.
struct Source {
  Reach unit;
  const BlockResult* result;  // null: the pass's state
};

// Rows y0..y1-1, columns x0..x1-1 of `to` as far as they lie in the cells
// uy0..uy1-1, ux0..ux1-1 of a unit, from `shared` or from the unit's cells
// (`stride` to a row) at `result`.
template <typename T>
void copy_part(const Array2D<T>& shared, const T* result, int32_t stride, int32_t uy0, int32_t uy1, int32_t ux0,
               int32_t ux1, Array2D<T>* to, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
  const int32_t ya = std::max(y0, uy0), yb = std::min(y1, uy1), xa = std::max(x0, ux0), xb = std::min(x1, ux1);
  if (ya >= yb || xa >= xb) return;
  for (int32_t y = ya; y < yb; ++y) {
    const T* from = result ? result + static_cast<int64_t>(y - uy0) * stride + (xa - ux0) : shared[y] + xa;
    std::memcpy((*to)[y] + xa, from, sizeof(T) * static_cast<size_t>(xb - xa));
  }
}

// Places the view around the unit and copies its surroundings (and the
// unit's own cells, which its search writes before it reads them) in.
void load_view(SearchView* v, const EncoderState& shared, const Source* sources, int32_t count, const Reach& r,
               bool quadtree) {
  EncoderState& e = v->view;
  v->symbols.place(r.top, r.y1);
  const int32_t class_top = std::max(0, r.top);
  v->classes.place(class_top, r.y1);
  v->predictions.place(r.y0, r.y1);
  if (v->view.prediction_high.rows != nullptr) v->prediction_high.place(r.y0, r.y1);
  v->contexts.place(r.y0, r.y1);
  // The border row belongs to no unit.
  if (r.top < 0) copy_cells(shared.error_symbols, &e.error_symbols, -1, 0, r.left, r.right);
  MapCells window[kMapLevels] = {};
  for (int32_t l = 0; l < kMapLevels && quadtree; ++l) {
    window[l] = map_cells(shared.split_maps[l], l, std::max(0, r.y0 - 1), r.y0 + r.height,
                          std::max(0, r.x0 - kColumnsAside), r.x0 + r.width + kColumnsAside);
    v->maps[l].place(window[l].y0, window[l].y1);
  }
  for (int32_t k = 0; k < count; ++k) {
    const Reach& u = sources[k].unit;
    const BlockResult* res = sources[k].result;
    copy_part(shared.error_symbols, res ? res->symbols : nullptr, u.width, u.y0, u.y1, u.x0, u.x1, &e.error_symbols,
              class_top, r.y1, r.left, r.right);
    copy_part(shared.pixel_class, res ? res->classes : nullptr, u.width, u.y0, u.y1, u.x0, u.x1, &e.pixel_class,
              class_top, r.y1, r.left, r.right);
    for (int32_t l = 0; l < kMapLevels && quadtree; ++l) {
      const MapCells m = block_map_cells(shared.split_maps[l], l, u);
      const MapCells w = window[l];
      copy_part(shared.split_maps[l], res ? res->maps[l] : nullptr, u.width / map_cell(l), m.y0, m.y1, m.x0, m.x1,
                &e.split_maps[l], w.y0, w.y1, w.x0, w.x1);
    }
  }
}

// Copies the block's cells between an array and a block-sized one (row after row).
template <typename T>
void cells_out(const Array2D<T>& from, T* to, int32_t y0, int32_t y1, int32_t x0, int32_t x1, int32_t stride) {
  for (int32_t y = y0; y < y1; ++y) std::memcpy(to + (y - y0) * stride, from[y] + x0, sizeof(T) * static_cast<size_t>(x1 - x0));
}
template <typename T>
void cells_in(const T* from, Array2D<T>* to, int32_t y0, int32_t y1, int32_t x0, int32_t x1, int32_t stride) {
  for (int32_t y = y0; y < y1; ++y) std::memcpy((*to)[y] + x0, from + (y - y0) * stride, sizeof(T) * static_cast<size_t>(x1 - x0));
}

void save_result(const EncoderState& from, const Reach& r, bool quadtree, BlockResult* out) {
  cells_out(from.error_symbols, out->symbols, r.y0, r.y1, r.x0, r.x1, r.width);
  cells_out(from.pixel_class, out->classes, r.y0, r.y1, r.x0, r.x1, r.width);
  cells_out(from.predictions, out->predictions, r.y0, r.y1, r.x0, r.x1, r.width);
  if (from.prediction_high.rows != nullptr)
    cells_out(from.prediction_high, out->prediction_high, r.y0, r.y1, r.x0, r.x1, r.width);
  for (int32_t l = 0; l < kMapLevels && quadtree; ++l) {
    const MapCells m = block_map_cells(from.split_maps[l], l, r);
    cells_out(from.split_maps[l], out->maps[l], m.y0, m.y1, m.x0, m.x1, r.width / map_cell(l));
  }
}

// The result into the pass's state (with the predictions) or into the picture.
void apply_result(const BlockResult& from, const Reach& r, bool quadtree, EncoderState* to) {
  cells_in(from.symbols, &to->error_symbols, r.y0, r.y1, r.x0, r.x1, r.width);
  cells_in(from.classes, &to->pixel_class, r.y0, r.y1, r.x0, r.x1, r.width);
  cells_in(from.predictions, &to->predictions, r.y0, r.y1, r.x0, r.x1, r.width);
  if (to->prediction_high.rows != nullptr)
    cells_in(from.prediction_high, &to->prediction_high, r.y0, r.y1, r.x0, r.x1, r.width);
  for (int32_t l = 0; l < kMapLevels && quadtree; ++l) {
    const MapCells m = block_map_cells(to->split_maps[l], l, r);
    cells_in(from.maps[l], &to->split_maps[l], m.y0, m.y1, m.x0, m.x1, r.width / map_cell(l));
  }
}

// Whether the pass's state holds the result in the unit's cells.
bool same_result(const EncoderState& s, const BlockResult& res, const Reach& r, bool quadtree) {
  for (int32_t y = r.y0; y < r.y1; ++y) {
    const size_t n = static_cast<size_t>(r.x1 - r.x0);
    const int64_t at = static_cast<int64_t>(y - r.y0) * r.width;
    if (std::memcmp(s.error_symbols[y] + r.x0, res.symbols + at, n * sizeof(int16_t)) != 0) return false;
    if (std::memcmp(s.pixel_class[y] + r.x0, res.classes + at, n) != 0) return false;
  }
  for (int32_t l = 0; l < kMapLevels && quadtree; ++l) {
    const MapCells m = block_map_cells(s.split_maps[l], l, r);
    const int32_t stride = r.width / map_cell(l);
    for (int32_t y = m.y0; y < m.y1; ++y)
      if (std::memcmp(s.split_maps[l][y] + m.x0, res.maps[l] + (y - m.y0) * stride, static_cast<size_t>(m.x1 - m.x0)) != 0)
        return false;
  }
  return true;
}

enum class BlockState : uint8_t { kWaiting, kAhead, kInPlace, kDone };

// The neighbours a unit's search reads: left, upper left, above, upper right.
constexpr int32_t kNeighbours = 4;

// A search ahead, kept until the pass takes its unit. Its trace and result
// are exactly as large as the search needed, and are let go when the unit
// is taken: the memory of the searches kept ahead is that of the units
// searched and not yet taken, not of every slot at its largest.
struct AheadResult {
  SearchTrace trace;
  bool valid = false;
  int32_t seen[kNeighbours] = {};  // the neighbours' versions it read
  std::unique_ptr<BlockResult> result;
};

void let_go(AheadResult* r) {
  r->result.reset();
  std::vector<SearchTrace::Node>().swap(r->trace.nodes);
  std::vector<int8_t>().swap(r->trace.sum_class);
  std::vector<double>().swap(r->trace.sum);
}

// How a pass searches its units: in place on a state (the pass's or a view)
// with the pass's candidates and ranks, writing down a trace when the
// AssignmentPass has one; and its decisions taken again from such a trace.
struct UnitSearch {
  int32_t height, width;  // of a unit
  bool quadtree;          // the split flags take part
  int32_t nodes;          // the most decisions a unit's trace holds
  void (*search)(const EncoderState* shared, EncoderState* s, AssignmentPass* pass, const Reach& r);
  bool (*replay)(const SearchTrace& trace, const SideCosts& costs, const EncoderState* s, const Reach& r,
                 int32_t* ranks);
};

struct Pass {
  EncoderState* s;
  AssignmentPass* pass;
  UnitSearch unit;
  int32_t rows = 0, cols = 0, classes = 0;
  int32_t slots = 0;        // searches ahead kept at once
  int32_t lookahead_rows = 0;
  std::mutex lock;
  // The taker waits on `searched` for the unit it takes (`awaited`), the
  // other threads on `ready` for units to search (`idle` of them).
  std::condition_variable searched, ready;
  // Under `lock`:
  int64_t awaited = -1;
  int32_t idle = 0;
  std::vector<BlockState> state;      // per unit
  std::vector<int32_t> version;       // per unit: bumped when its picture changes
  std::vector<int32_t> frontier;      // per row: units no longer waiting
  std::vector<int8_t> end_ranks;      // per unit x classes: the ranks its last search left (below kMaxClasses)
  int64_t taken = 0;                  // units the pass has taken
  bool finished = false;
  std::vector<AheadResult> results;   // slot of unit i: i % slots
};

int64_t unit_index(const Pass& p, int32_t r, int32_t c) { return static_cast<int64_t>(r) * p.cols + c; }

Reach reach_of_unit(const Pass& p, int64_t i) {
  const int32_t r = static_cast<int32_t>(i / p.cols), c = static_cast<int32_t>(i % p.cols);
  return reach_of(p.s, r * p.unit.height, c * p.unit.width, p.unit.height, p.unit.width);
}

// The neighbours of unit (r, c), -1 where there is none.
void neighbours_of(const Pass& p, int64_t i, int64_t out[kNeighbours]) {
  const int32_t r = static_cast<int32_t>(i / p.cols), c = static_cast<int32_t>(i % p.cols);
  const int32_t dr[kNeighbours] = {0, -1, -1, -1}, dc[kNeighbours] = {-1, -1, 0, 1};
  for (int k = 0; k < kNeighbours; ++k) {
    const int32_t rr = r + dr[k], cc = c + dc[k];
    out[k] = rr >= 0 && cc >= 0 && cc < p.cols ? unit_index(p, rr, cc) : -1;
  }
}

// A unit whose search ahead may start now (under `lock`), or -1: the next
// of its row, with its neighbours searched, the nearest rows first.
int64_t ready_unit(const Pass& p) {
  const int32_t first_row = static_cast<int32_t>(p.taken / p.cols);
  const int32_t last_row = std::min(p.rows, first_row + p.lookahead_rows);
  for (int32_t r = first_row; r < last_row; ++r) {
    const int32_t c = p.frontier[static_cast<size_t>(r)];
    if (c >= p.cols) continue;
    const int64_t i = unit_index(p, r, c);
    if (i >= p.taken + p.slots) return -1;
    int64_t n[kNeighbours];
    neighbours_of(p, i, n);
    bool ready = true;
    for (int k = 0; k < kNeighbours && ready; ++k)
      ready = n[k] < 0 || p.state[static_cast<size_t>(n[k])] == BlockState::kDone;
    if (ready) return i;
  }
  return -1;
}

// The ranks a search ahead of unit i starts from: those the search of the
// unit before it left, or before the first of a row, those of the last unit
// of the row above searched by now (under `lock`).
void guess_ranks(const Pass& p, int64_t i, int32_t* ranks) {
  const int32_t r = static_cast<int32_t>(i / p.cols), c = static_cast<int32_t>(i % p.cols);
  int64_t from = -1;
  if (c > 0) {
    from = i - 1;
  } else if (r > 0) {
    for (int32_t cc = p.cols - 1; cc >= 0 && from < 0; --cc)
      if (p.state[static_cast<size_t>(unit_index(p, r - 1, cc))] == BlockState::kDone) from = unit_index(p, r - 1, cc);
  }
  if (from < 0) {
    for (int32_t m = 0; m < p.classes; ++m) ranks[m] = m;
    return;
  }
  std::copy_n(p.end_ranks.data() + from * p.classes, p.classes, ranks);
}

// What a thread keeps for its searches ahead.
struct Searcher {
  std::unique_ptr<SearchView> view;
  AssignmentPass pass;
  SearchTrace trace;  // written by each search, then copied to its unit's slot
};

// After a unit is searched or taken: the units it held back may start (the
// next in its row and the one below to the left, or one more row or slot).
void units_may_be_ready(Pass* p) {
  if (p->idle == 0) return;
  p->ready.notify_one();
  if (p->idle > 1) p->ready.notify_one();
}

void claim(Pass* p, int64_t i, BlockState st) {
  p->state[static_cast<size_t>(i)] = st;
  ++p->frontier[static_cast<size_t>(i / p->cols)];
}

// Searches unit i ahead; `guard` is held on entry and on return.
void search_ahead(Pass* p, Searcher* w, int64_t i, std::unique_lock<std::mutex>& guard) {
  const Reach reach = reach_of_unit(*p, i);
  AheadResult& out = p->results[static_cast<size_t>(i % p->slots)];
  int64_t n[kNeighbours];
  neighbours_of(*p, i, n);
  Source sources[kNeighbours + 2];
  int32_t count = 0;
  sources[count++] = {reach, nullptr};
  if (i % p->cols + 1 < p->cols) sources[count++] = {reach_of_unit(*p, i + 1), nullptr};
  for (int k = 0; k < kNeighbours; ++k)
    if (n[k] >= 0)
      sources[count++] = {reach_of_unit(*p, n[k]),
                          n[k] < p->taken ? nullptr : p->results[static_cast<size_t>(n[k] % p->slots)].result.get()};
  load_view(w->view.get(), *p->s, sources, count, reach, p->unit.quadtree);
  for (int k = 0; k < kNeighbours; ++k) out.seen[k] = n[k] < 0 ? 0 : p->version[static_cast<size_t>(n[k])];
  guess_ranks(*p, i, w->pass.ranks);
  out.valid = false;
  guard.unlock();
  bool searched = false;
  // Until the unit is searched, its slot is this thread's alone.
  try {
    begin_search_trace(&w->trace, *p->pass->costs, p->classes);
    // Mostly one class of a node can win under any ranks.
    w->trace.nodes.reserve(static_cast<size_t>(p->unit.nodes));
    w->trace.sum.reserve(static_cast<size_t>(p->unit.nodes) * 5 / 4);
    w->trace.sum_class.reserve(static_cast<size_t>(p->unit.nodes) * 5 / 4);
    w->pass.trace = &w->trace;
    w->pass.moved_classes = 0;
    p->unit.search(p->s, &w->view->view, &w->pass, reach);
    w->pass.trace = nullptr;
    out.result.reset(new BlockResult);
    save_result(w->view->view, reach, p->unit.quadtree, out.result.get());
    out.trace = w->trace;
    searched = true;
  } catch (...) {
    w->pass.trace = nullptr;
  }
  guard.lock();
  if (searched) {
    out.valid = true;
    std::copy_n(w->pass.ranks, p->classes, p->end_ranks.data() + i * p->classes);
  }
  p->state[static_cast<size_t>(i)] = BlockState::kDone;
  if (p->awaited == i) p->searched.notify_one();
  units_may_be_ready(p);
}

// Takes unit i in coding order: its search ahead when that is the pass's
// own search, else the search in place. `guard` is held on entry and return.
void take_unit(Pass* p, Searcher* w, int64_t i, std::unique_lock<std::mutex>& guard) {
  EncoderState* s = p->s;
  const Reach reach = reach_of_unit(*p, i);
  for (;;) {
    const BlockState st = p->state[static_cast<size_t>(i)];
    if (st == BlockState::kDone || st == BlockState::kWaiting) break;
    // Its search ahead is running: search another meanwhile.
    const int64_t other = ready_unit(*p);
    if (other >= 0) {
      claim(p, other, BlockState::kAhead);
      search_ahead(p, w, other, guard);
      continue;
    }
    p->awaited = i;
    p->searched.wait(guard);
    p->awaited = -1;
  }
  AheadResult& ahead = p->results[static_cast<size_t>(i % p->slots)];
  bool usable = false;
  const bool ahead_ran = p->state[static_cast<size_t>(i)] == BlockState::kDone;
  if (!ahead_ran) {
    claim(p, i, BlockState::kInPlace);
  } else if (ahead.valid) {
    int64_t n[kNeighbours];
    neighbours_of(*p, i, n);
    usable = true;
    for (int k = 0; k < kNeighbours; ++k)
      usable = usable && (n[k] < 0 || p->version[static_cast<size_t>(n[k])] == ahead.seen[k]);
  }
  guard.unlock();
  int32_t ranks[kMaxClasses];
  std::copy_n(p->pass->ranks, p->classes, ranks);
  if (usable && p->unit.replay(ahead.trace, *p->pass->costs, s, reach, ranks)) {
    apply_result(*ahead.result, reach, p->unit.quadtree, s);
    std::copy_n(ranks, p->classes, p->pass->ranks);
    guard.lock();
  } else {
    p->unit.search(s, s, p->pass, reach);
    guard.lock();
    // Searches ahead that read this unit's search ahead read something else.
    if (!ahead_ran || !ahead.valid || !same_result(*s, *ahead.result, reach, p->unit.quadtree))
      ++p->version[static_cast<size_t>(i)];
    p->state[static_cast<size_t>(i)] = BlockState::kDone;
  }
  std::copy_n(p->pass->ranks, p->classes, p->end_ranks.data() + i * p->classes);
  // No search reads a taken unit's search ahead.
  let_go(&ahead);
  ++p->taken;
  units_may_be_ready(p);
}

void run_thread(Pass* p, bool takes_units, int32_t block_size) {
  Searcher w;
  w.view = std::make_unique<SearchView>(p->s, p->unit.height);
  begin_assignment_pass(p->s, p->pass->costs, block_size, &w.pass);
  std::unique_lock<std::mutex> guard(p->lock);
  if (takes_units) {
    try {
      for (int64_t i = 0; i < static_cast<int64_t>(p->rows) * p->cols; ++i) take_unit(p, &w, i, guard);
    } catch (...) {
      if (!guard.owns_lock()) guard.lock();
      p->finished = true;
      p->ready.notify_all();
      throw;
    }
    p->finished = true;
    p->ready.notify_all();
    return;
  }
  while (!p->finished) {
    const int64_t i = ready_unit(*p);
    if (i < 0) {
      ++p->idle;
      p->ready.wait(guard);
      --p->idle;
      continue;
    }
    claim(p, i, BlockState::kAhead);
    search_ahead(p, &w, i, guard);
  }
}

void run_pass(EncoderState* s, AssignmentPass* pass, const UnitSearch& unit, int32_t block_size) {
  Pass p;
  p.s = s;
  p.pass = pass;
  p.unit = unit;
  p.rows = (s->params.height + unit.height - 1) / unit.height;
  p.cols = (s->params.width + unit.width - 1) / unit.width;
  p.classes = s->params.class_count;
  const int32_t threads = pool_size(s->pool);
  // Each row of units waits for the row above two units ahead of it: a
  // thread for each row of a few, the searches ahead kept for as many rows,
  // at most nine: their traces take memory in proportion (on retina at the
  // default level, 16 rows for 15 threads took 6.5 MB more than nine).
  constexpr int32_t kMostLookaheadRows = 9;
  p.lookahead_rows = std::min(threads + 1, kMostLookaheadRows);
  p.slots = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(p.rows) * p.cols,
                                                   static_cast<int64_t>(p.lookahead_rows) * p.cols));
  const size_t units = static_cast<size_t>(p.rows) * p.cols;
  p.state.assign(units, BlockState::kWaiting);
  p.version.assign(units, 0);
  p.frontier.assign(static_cast<size_t>(p.rows), 0);
  p.end_ranks.assign(units * p.classes, 0);
  p.results.resize(static_cast<size_t>(p.slots));
  std::atomic<bool> taker{false};
  // Whichever thread comes first takes the units in order; on one thread
  // (a pool busy elsewhere) that is all there is to do. A thread for each
  // row searched ahead and the taker: more would only wait, each with
  // candidate buffers and a window of its own.
  const int32_t pieces = std::min(threads, p.lookahead_rows + 1);
  parallel_for(s->pool, pieces, [&](int64_t) { run_thread(&p, !taker.exchange(true), block_size); });
}

void search_top_block(const EncoderState* shared, EncoderState* s, AssignmentPass* pass, const Reach& r) {
  // The candidates read only the samples, the same in every state.
  fill_candidates(shared, &pass->cand, r.y0, r.x0);
  search_block(s, pass, r.y0, r.x0, kTop, s->params.width, 4);
}

bool replay_top_block(const SearchTrace& trace, const SideCosts& costs, const EncoderState* s, const Reach& r,
                      int32_t* ranks) {
  return replay_block(trace, costs, s->params.class_count, s->params.height, s->params.width, r.y0, r.x0, ranks);
}

// Fixed blocks are searched a stretch of a row at a time.
constexpr int32_t kFixedBlock = 8;
constexpr int32_t kStretchBlocks = 8;

void search_fixed_stretch(const EncoderState* shared, EncoderState* s, AssignmentPass* pass, const Reach& r) {
  for (int32_t x0 = r.x0; x0 < r.x1; x0 += kFixedBlock) {
    fill_candidates(shared, &pass->cand, r.y0, x0);
    SearchTrace* trace = pass->trace;
    int32_t moved[3];
    if (trace) trace->nodes.emplace_back();
    update_class_ranks(s, pass, r.y0, x0, kFixedBlock, s->params.width, moved);
    const int32_t k = choose_block_class(s, pass, r.y0, x0, r.y1, std::min(x0 + kFixedBlock, s->params.width));
    if (trace) {
      record_moves(moved, trace->nodes.back().moved);
      trace->nodes.back().chosen = static_cast<int8_t>(k);
    }
  }
}

bool replay_fixed_stretch(const SearchTrace& trace, const SideCosts& costs, const EncoderState* s, const Reach&,
                          int32_t* ranks) {
  for (const SearchTrace::Node& node : trace.nodes) {
    replay_moves(node.moved, ranks, s->params.class_count);
    if (replay_choice(trace, node, costs, ranks, nullptr) != node.chosen) return false;
  }
  return true;
}

}  // namespace

void search_top_blocks_ahead(EncoderState* s, AssignmentPass* pass) {
  // Nodes of 32, 16, 8, 4 and 2 pixels.
  constexpr int32_t kNodes = 1 + 4 + 16 + 64 + 256;
  run_pass(s, pass, UnitSearch{kTop, kTop, true, kNodes, search_top_block, replay_top_block}, kTop);
}

void reassign_fixed_blocks_ahead(EncoderState* s, AssignmentPass* pass) {
  run_pass(s, pass,
           UnitSearch{kFixedBlock, kFixedBlock * kStretchBlocks, false, kStretchBlocks, search_fixed_stretch,
                      replay_fixed_stretch},
           kFixedBlock);
}

}  // namespace vexa
