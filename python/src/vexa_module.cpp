// vexa._vexa: the CPython extension over libvexa's C interface.
//
// The module sees images only as buffers (PEP 3118): numpy arrays, memoryviews
// and bytearrays come in without a copy when their rows are contiguous, and
// decoding writes straight into the caller's buffer. The Python layer in
// vexa/__init__.py turns PIL images and array-interface objects into buffers
// and allocates the decoded array; everything that touches pixels is here.
//
// The GIL is released while the library works. An encode runs on a thread of
// its own while the calling thread waits, waking every few tenths of a second
// to take the GIL and check for signals (Ctrl-C); a pending signal or an
// exception from the progress callable makes the library's progress callback
// return "cancel", and the encode ends at its next report.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vexa.h"

#if PY_VERSION_HEX < 0x030A0000
// Python 3.9 lacks these two conveniences of 3.10.
static inline PyObject* Py_NewRef(PyObject* o) {
  Py_INCREF(o);
  return o;
}
static int PyModule_AddObjectRef(PyObject* m, const char* name, PyObject* value) {
  Py_INCREF(value);
  if (PyModule_AddObject(m, name, value) == 0) return 0;
  Py_DECREF(value);
  return -1;
}
#endif

namespace {

// Exception classes, created at import; `error_classes[status]` is the one a
// failed call raises (vexa.Error for statuses without a subclass).
PyObject* error_base = nullptr;
PyObject* error_classes[8] = {};
PyTypeObject* progress_type = nullptr;

// Raises the class of `status` with the library's text and what was being done.
PyObject* raise_status(vexa_status status, const std::string& detail) {
  PyObject* cls = static_cast<unsigned>(status) < 8 && error_classes[status] ? error_classes[status] : error_base;
  PyErr_Format(cls, "%s: %s", vexa_status_string(status), detail.c_str());
  return nullptr;
}

// Raises for a library call just made on this thread: the status, what was
// being done, and the library's own sentence for the fault, the one the
// archive tool prints ("Container is truncated: ...!").
PyObject* raise_call_status(vexa_status status, const std::string& doing) {
  const std::string detail = vexa_error_detail();
  std::string plain = detail;
  if (!plain.empty() && plain.back() == '!') plain.pop_back();
  for (char& c : plain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (detail.empty() || plain == vexa_status_string(status)) return raise_status(status, doing);
  return raise_status(status, doing + ": " + detail);
}

std::string image_text(Py_ssize_t width, Py_ssize_t height) {
  return std::to_string(width) + " x " + std::to_string(height) + " image";
}

// An int option that None leaves at the library's default. Returns false with
// an exception set when the value is not an int in range.
bool read_option(PyObject* value, const char* name, int* field) {
  if (value == nullptr || value == Py_None) return true;
  if (!PyLong_Check(value) && !PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be an int or None, not %s", name, Py_TYPE(value)->tp_name);
    return false;
  }
  const long v = PyLong_AsLong(value);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_Format(PyExc_OverflowError, "%s out of range", name);
    return false;
  }
  *field = static_cast<int>(v);
  return true;
}

// The effort field arrives with the encoder's levels; until the header has it,
// a level is accepted and has no effect (the Python layer says so in
// vexa.HAS_LEVELS).
template <typename Options>
constexpr bool has_effort_field() {
  return requires(Options o) { o.effort; };
}

template <typename Options>
void set_effort(Options* opts, int level) {
  if constexpr (has_effort_field<Options>()) opts->effort = level;
  else (void)level;
}

// A 2-D image as the library reads it: rows of `Sample`s, `stride` samples
// apart. When the source's rows are not contiguous runs of samples (a column
// step, negative or overlapping strides), the samples are gathered into
// `copy`, which is then what `pixels` points to.
template <typename Sample>
struct SampleRows {
  const Sample* pixels = nullptr;
  size_t stride = 0;
  Py_ssize_t width = 0;
  Py_ssize_t height = 0;
  std::vector<Sample> copy;
};

template <typename Sample>
bool rows_of_buffer(const Py_buffer& view, SampleRows<Sample>* rows) {
  rows->height = view.shape[0];
  rows->width = view.shape[1];
  const Py_ssize_t size = sizeof(Sample);
  const Py_ssize_t row_step = view.strides[0], column_step = view.strides[1];
  const auto* base = static_cast<const uint8_t*>(view.buf);
  const bool aligned = reinterpret_cast<uintptr_t>(base) % size == 0 && row_step % size == 0;
  if (column_step == size && aligned && (row_step >= rows->width * size || rows->height <= 1)) {
    rows->pixels = reinterpret_cast<const Sample*>(base);
    rows->stride = static_cast<size_t>(rows->height <= 1 ? rows->width : row_step / size);
    return true;
  }
  try {
    rows->copy.resize(static_cast<size_t>(rows->width) * static_cast<size_t>(rows->height));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  Sample* out = rows->copy.data();
  for (Py_ssize_t y = 0; y < rows->height; ++y) {
    const uint8_t* src = base + y * row_step;
    for (Py_ssize_t x = 0; x < rows->width; ++x) std::memcpy(out++, src + x * column_step, sizeof(Sample));
  }
  rows->pixels = rows->copy.data();
  rows->stride = static_cast<size_t>(rows->width);
  return true;
}

// The first sample above maxval, in raster order; false when there is none.
template <typename Sample>
bool find_sample_above(const SampleRows<Sample>& rows, size_t maxval, Py_ssize_t* row, Py_ssize_t* column) {
  for (Py_ssize_t y = 0; y < rows.height; ++y)
    for (Py_ssize_t x = 0; x < rows.width; ++x)
      if (rows.pixels[static_cast<size_t>(y) * rows.stride + static_cast<size_t>(x)] > maxval) {
        *row = y;
        *column = x;
        return true;
      }
  return false;
}

// The detail of an encode's failure with `status`.
template <typename Sample>
std::string encode_failure(const SampleRows<Sample>& rows, size_t maxval, vexa_status status) {
  std::string detail = "encoding a " + image_text(rows.width, rows.height) + ", maxval " + std::to_string(maxval);
  Py_ssize_t y, x;
  if (status == VEXA_ERROR_INVALID_ARGUMENT) {
    if (find_sample_above(rows, maxval, &y, &x))
      detail += ": sample " + std::to_string(rows.pixels[static_cast<size_t>(y) * rows.stride + x]) + " at row " +
                std::to_string(y) + ", column " + std::to_string(x) + " is above maxval";
    else
      detail += ": an option is out of its range";
  }
  return detail;
}

// An image of several planes as the library reads or writes it: sample
// (x, y) of plane p at pixels[y row_stride + x pixel_step + p plane_step],
// counted in samples. A 3-D buffer holds the planes along `plane_axis`: 0 for
// a stack (planes, height, width), 2 for interleaved channels (height,
// width, planes). `copy` holds the samples, (planes, height, width) in that
// order, when the buffer's layout is not one the library takes in place.
template <typename Sample>
struct PlaneLayout {
  Sample* pixels = nullptr;
  size_t pixel_step = 0, row_stride = 0, plane_step = 0;
  Py_ssize_t width = 0, height = 0, planes = 0;
  std::vector<Sample> copy;
};

// Calls visit(sample pointer in the buffer, index in (planes, height,
// width) order) for every sample of a 3-D buffer.
template <typename Visit>
void for_each_sample(const Py_buffer& view, int plane_axis, Visit visit) {
  const int y_axis = plane_axis == 0 ? 1 : 0, x_axis = plane_axis == 0 ? 2 : 1;
  auto* base = static_cast<uint8_t*>(view.buf);
  size_t i = 0;
  for (Py_ssize_t p = 0; p < view.shape[plane_axis]; ++p)
    for (Py_ssize_t y = 0; y < view.shape[y_axis]; ++y)
      for (Py_ssize_t x = 0; x < view.shape[x_axis]; ++x)
        visit(base + p * view.strides[plane_axis] + y * view.strides[y_axis] + x * view.strides[x_axis], i++);
}

// The layout of a 3-D buffer. In place when its steps are whole, positive
// numbers of samples and its rows hold their pixels apart (what the decoder
// takes; the steps of sides of one sample do not matter); else `copy`, which
// holds the buffer's samples when `gather` (for an encode) and is for the
// decoder to fill otherwise (scatter_planes then puts it in place). False
// with an exception set.
template <typename Sample>
bool planes_of_buffer(const Py_buffer& view, int plane_axis, bool gather, PlaneLayout<Sample>* l) {
  const int y_axis = plane_axis == 0 ? 1 : 0, x_axis = plane_axis == 0 ? 2 : 1;
  l->planes = view.shape[plane_axis];
  l->height = view.shape[y_axis];
  l->width = view.shape[x_axis];
  const Py_ssize_t size = sizeof(Sample);
  auto* base = static_cast<uint8_t*>(view.buf);
  Py_ssize_t steps[3] = {view.strides[x_axis], view.strides[y_axis], view.strides[plane_axis]};
  const Py_ssize_t sides[3] = {l->width, l->height, l->planes};
  bool whole = reinterpret_cast<uintptr_t>(base) % size == 0;
  for (int i = 0; i < 3; ++i) {
    if (sides[i] == 1) steps[i] = (i == 1 ? l->width : 1) * size;  // unused: any step the library takes
    whole = whole && steps[i] > 0 && steps[i] % size == 0;
  }
  if (whole && steps[1] / size >= (l->width - 1) * (steps[0] / size) + 1) {
    l->pixels = reinterpret_cast<Sample*>(base);
    l->pixel_step = static_cast<size_t>(steps[0] / size);
    l->row_stride = static_cast<size_t>(steps[1] / size);
    l->plane_step = static_cast<size_t>(steps[2] / size);
    return true;
  }
  try {
    l->copy.resize(static_cast<size_t>(l->planes) * static_cast<size_t>(l->height) * static_cast<size_t>(l->width));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  if (gather)
    for_each_sample(view, plane_axis, [&](const uint8_t* at, size_t i) { std::memcpy(&l->copy[i], at, size); });
  l->pixels = l->copy.data();
  l->pixel_step = 1;
  l->row_stride = static_cast<size_t>(l->width);
  l->plane_step = static_cast<size_t>(l->width) * static_cast<size_t>(l->height);
  return true;
}

// After a decode into `copy`: its samples into the buffer.
template <typename Sample>
void scatter_planes(const PlaneLayout<Sample>& l, const Py_buffer& view, int plane_axis) {
  if (l.copy.empty()) return;
  for_each_sample(view, plane_axis, [&](uint8_t* at, size_t i) { std::memcpy(at, &l.copy[i], sizeof(Sample)); });
}

// The detail of a failed encode of planes with `status`.
template <typename Sample>
std::string planes_failure(const PlaneLayout<Sample>& l, size_t maxval, vexa_status status) {
  std::string detail = "encoding " + std::to_string(l.planes) + " planes of a " + image_text(l.width, l.height) +
                       ", maxval " + std::to_string(maxval);
  if (status != VEXA_ERROR_INVALID_ARGUMENT) return detail;
  for (Py_ssize_t p = 0; p < l.planes; ++p)
    for (Py_ssize_t y = 0; y < l.height; ++y)
      for (Py_ssize_t x = 0; x < l.width; ++x) {
        const Sample v = l.pixels[p * l.plane_step + y * l.row_stride + x * l.pixel_step];
        if (v > maxval)
          return detail + ": sample " + std::to_string(v) + " of plane " + std::to_string(p) + " at row " +
                 std::to_string(y) + ", column " + std::to_string(x) + " is above maxval";
      }
  return detail + ": an option is out of its range";
}

// The sample type of a buffer: 1 for uint8, 2 for native uint16, 0 for others.
int sample_bytes(const Py_buffer& view) {
  const char* f = view.format ? view.format : "B";
  if (*f == '@' || *f == '=' || (*f == '<' && PY_LITTLE_ENDIAN) || (*f == '>' && !PY_LITTLE_ENDIAN)) ++f;
  if (view.itemsize == 1 && std::strcmp(f, "B") == 0) return 1;
  if (view.itemsize == 2 && std::strcmp(f, "H") == 0) return 2;
  return 0;
}

// What an encode shares with its progress callback and its waiting caller.
struct EncodeJob {
  PyObject* progress = nullptr;     // the Python callable, or NULL
  std::atomic<int> cancel{0};       // nonzero: the callback returns "cancel"
  PyObject* exception = nullptr;    // raised by the callable or by a signal handler (owned)
  bool callable_cancelled = false;  // the callable returned a true value
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
};

const char* event_name(int event) {
  switch (event) {
    case VEXA_EVENT_ITERATION: return "iteration";
    case VEXA_EVENT_FIRST_STAGE_END: return "first_stage_end";
    case VEXA_EVENT_CLASSES_DROPPED: return "classes_dropped";
    case VEXA_EVENT_SECTION: return "section";
  }
  return "unknown";
}

const char* section_name(int section) {
  switch (section) {
    case VEXA_SECTION_HEADER: return "header";
    case VEXA_SECTION_CLASS_MAP: return "class_map";
    case VEXA_SECTION_PREDICTORS: return "predictors";
    case VEXA_SECTION_THRESHOLDS: return "thresholds";
    case VEXA_SECTION_ERRORS: return "errors";
  }
  return "unknown";
}

PyStructSequence_Field progress_fields[] = {
    {"event", "'iteration', 'first_stage_end', 'classes_dropped' or 'section'"},
    {"stage", "1 or 2: the optimisation stage"},
    {"iteration", "0-based iteration within the stage"},
    {"max_iterations", "the stage's iteration limit"},
    {"improved", "True when this iteration is the best of its stage so far"},
    {"predictor_cost", "cost after predictor design or refinement, or None"},
    {"threshold_cost", "cost after threshold optimisation"},
    {"class_cost", "cost after class assignment"},
    {"side_bits", "stage 2: estimated bits of the side information"},
    {"cost", "first_stage_end: the first stage's result under the final models"},
    {"classes", "classes_dropped: the number of classes left"},
    {"section", "section: 'header', 'class_map', 'predictors', 'thresholds' or 'errors', else None"},
    {"bits", "section: the size of the section in bits"},
    {"tile", "the tile being encoded (raster order)"},
    {"tile_count", "the number of tiles"},
    {nullptr, nullptr}};

PyStructSequence_Desc progress_desc = {
    "vexa.Progress", "One report of the encoder's progress, passed to the progress callable.", progress_fields, 15};

PyObject* progress_record(const vexa_progress* p) {
  PyObject* r = PyStructSequence_New(progress_type);
  if (r == nullptr) return nullptr;
  PyObject* items[15] = {
      PyUnicode_FromString(event_name(p->event)),
      PyLong_FromLong(p->stage),
      PyLong_FromLong(p->iteration),
      PyLong_FromLong(p->max_iterations),
      PyBool_FromLong(p->improved),
      p->has_predictor_cost ? PyFloat_FromDouble(p->predictor_cost) : Py_NewRef(Py_None),
      PyFloat_FromDouble(p->threshold_cost),
      PyFloat_FromDouble(p->class_cost),
      PyFloat_FromDouble(p->side_bits),
      PyFloat_FromDouble(p->cost),
      PyLong_FromLong(p->classes),
      p->event == VEXA_EVENT_SECTION ? PyUnicode_FromString(section_name(p->section)) : Py_NewRef(Py_None),
      PyLong_FromUnsignedLongLong(p->bits),
      PyLong_FromUnsignedLong(p->tile),
      PyLong_FromUnsignedLong(p->tile_count)};
  bool ok = true;
  for (int i = 0; i < 15; ++i) {
    if (items[i] == nullptr) ok = false;
    else PyStructSequence_SET_ITEM(r, i, items[i]);
  }
  if (!ok) Py_CLEAR(r);
  return r;
}

// Keeps the first exception of an encode; later ones are dropped.
void keep_exception(EncodeJob* job) {
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (job->exception == nullptr) {
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    job->exception = value;
    value = nullptr;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  job->cancel = 1;
}

// The library's progress callback: may run on any of its threads, never two
// at once.
int on_progress(void* user, const vexa_progress* p) {
  auto* job = static_cast<EncodeJob*>(user);
  if (job->cancel) return 1;
  if (job->progress == nullptr) return 0;
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* record = progress_record(p);
  PyObject* result = record ? PyObject_CallOneArg(job->progress, record) : nullptr;
  if (result == nullptr) {
    keep_exception(job);
  } else {
    const int stop = PyObject_IsTrue(result);
    if (stop < 0) keep_exception(job);
    else if (stop) {
      job->callable_cancelled = true;
      job->cancel = 1;
    }
  }
  Py_XDECREF(result);
  Py_XDECREF(record);
  PyGILState_Release(gil);
  return job->cancel.load();
}

// Runs `work` on a thread of its own with the GIL released; the calling
// thread checks for signals every 100 ms and, on one, cancels the job. Called
// with the GIL held.
template <typename Work>
void run_cancellable(EncodeJob* job, Work work) {
  PyThreadState* state = PyEval_SaveThread();
  try {
    std::thread worker([&] {
      work();
      std::lock_guard<std::mutex> hold(job->lock);
      job->done = true;
      job->finished.notify_all();
    });
    std::unique_lock<std::mutex> hold(job->lock);
    while (!job->finished.wait_for(hold, std::chrono::milliseconds(100), [&] { return job->done; })) {
      hold.unlock();
      PyEval_RestoreThread(state);
      if (PyErr_CheckSignals() != 0) keep_exception(job);
      state = PyEval_SaveThread();
      hold.lock();
    }
    hold.unlock();
    worker.join();
  } catch (const std::system_error&) {
    // No thread could be started: encode on this one, with the signals unchecked.
    work();
  }
  PyEval_RestoreThread(state);
}

const char* kEncodeKeywords[] = {"image", "maxval", "classes", "order", "precision", "models", "accuracy",
                                 "iterations", "mmse", "huffman", "fixed_blocks", "refine", "threads",
                                 "tile", "level", "source_bit_depth", "progress", "plane_axis", nullptr};

PyObject* encode(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* image;
  Py_ssize_t maxval = 0;
  PyObject* values[14] = {};  // classes .. source_bit_depth, in keyword order
  PyObject* progress = Py_None;
  int plane_axis = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|n$OOOOOOOOOOOOOOOi:encode", const_cast<char**>(kEncodeKeywords),
                                   &image, &maxval, &values[0], &values[1], &values[2], &values[3], &values[4],
                                   &values[5], &values[6], &values[7], &values[8], &values[9], &values[10],
                                   &values[11], &values[12], &values[13], &progress, &plane_axis))
    return nullptr;
  if (plane_axis != 0 && plane_axis != 2) {
    PyErr_Format(PyExc_ValueError, "plane_axis must be 0 (planes, rows, columns) or 2 (rows, columns, planes), not %d",
                 plane_axis);
    return nullptr;
  }
  if (progress != Py_None && !PyCallable_Check(progress)) {
    PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
    return nullptr;
  }

  vexa_encode_options opts;
  vexa_encode_options_init(&opts);
  // Always the container: any size, checksummed, whatever the library's default.
  opts.format = VEXA_FORMAT_CONTAINER;
  int level = 0;
  int* fields[14] = {&opts.classes, &opts.order,        &opts.precision,  &opts.models,   &opts.accuracy,
                     &opts.max_iterations, &opts.mmse,  &opts.huffman,    &opts.fixed_blocks, &opts.refine,
                     &opts.threads, &opts.tile_size,    &level,           &opts.source_bit_depth};
  for (int i = 0; i < 14; ++i)
    if (!read_option(values[i], kEncodeKeywords[i + 2], fields[i])) return nullptr;
  set_effort(&opts, level);

  Py_buffer view;
  if (PyObject_GetBuffer(image, &view, PyBUF_RECORDS_RO) != 0) return nullptr;
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  if (view.ndim != 2 && view.ndim != 3) {
    PyErr_Format(PyExc_ValueError, "image must have 2 dimensions (rows, columns) or 3 with planes, not %d",
                 view.ndim);
    return nullptr;
  }
  const int bytes = sample_bytes(view);
  if (bytes == 0) {
    PyErr_Format(PyExc_TypeError, "image samples must be uint8 or uint16, not buffer format '%s'",
                 view.format ? view.format : "B");
    return nullptr;
  }
  // The sides of the image, and its planes: those of a 3-D buffer along plane_axis.
  const Py_ssize_t planes = view.ndim == 3 ? view.shape[plane_axis] : 1;
  const Py_ssize_t height = view.ndim == 3 && plane_axis == 0 ? view.shape[1] : view.shape[0];
  const Py_ssize_t width = view.ndim == 3 ? view.shape[plane_axis == 0 ? 2 : 1] : view.shape[1];
  const std::string what = "encoding a " + image_text(width, height) +
                           (view.ndim == 3 ? " of " + std::to_string(planes) + " planes" : "");
  // A uint16 array is coded as 16-bit samples whatever its values; that needs
  // the library's deep-sample calls.
#if !defined(VEXA_HAS_DEEP_SAMPLES)
  if (bytes == 2) return raise_status(VEXA_ERROR_UNSUPPORTED, "16-bit samples need a library with deep-sample support");
#endif
  if (maxval == 0) maxval = bytes == 1 ? 255 : 65535;
  if (maxval < 0 || maxval > (bytes == 1 ? 255 : 65535))
    return raise_status(VEXA_ERROR_INVALID_ARGUMENT, what + ": maxval " + std::to_string(maxval) + " out of range");
  if (width == 0 || height == 0 || planes == 0)
    return raise_status(VEXA_ERROR_INVALID_ARGUMENT, what + ": the image is empty");
  if (width > UINT32_MAX || height > UINT32_MAX || planes > VEXA_MAX_PLANES)
    return raise_status(VEXA_ERROR_INVALID_ARGUMENT, what + ": too large");

  EncodeJob job;
  if (progress != Py_None) job.progress = progress;
  opts.progress = on_progress;
  opts.progress_user = &job;
  uint8_t* out = nullptr;
  size_t out_size = 0;
  vexa_status status = VEXA_OK;
  std::string failure;
  // Gathers the samples when their rows are not contiguous, and encodes them
  // with the library's call for their type.
  // A 3-D buffer: its planes, in place when its steps allow, else gathered.
  auto encode_planes = [&](auto sample, auto library_encode) {
    PlaneLayout<decltype(sample)> layout;
    if (!planes_of_buffer(view, plane_axis, true, &layout)) return false;
    run_cancellable(&job, [&] {
      status = library_encode(layout.pixels, layout.pixel_step, layout.row_stride, layout.plane_step,
                              static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                              static_cast<uint32_t>(planes), static_cast<uint32_t>(maxval), &opts, &out, &out_size,
                              nullptr);
    });
    if (status != VEXA_OK) failure = planes_failure(layout, static_cast<size_t>(maxval), status);
    return true;
  };
  auto encode_samples = [&](auto sample, auto library_encode) {
    SampleRows<decltype(sample)> rows;
    if (!rows_of_buffer(view, &rows)) return false;
    run_cancellable(&job, [&] {
      status = library_encode(rows.pixels, rows.stride, static_cast<uint32_t>(rows.width),
                              static_cast<uint32_t>(rows.height), static_cast<uint32_t>(maxval), &opts, &out,
                              &out_size);
    });
    if (status != VEXA_OK) failure = encode_failure(rows, static_cast<size_t>(maxval), status);
    return true;
  };
  if (view.ndim == 3) {
    if (bytes == 1 && !encode_planes(uint8_t{}, vexa_encode_planes)) return nullptr;
    if (bytes == 2 && !encode_planes(uint16_t{}, vexa_encode_planes16)) return nullptr;
  } else {
    if (bytes == 1 && !encode_samples(uint8_t{}, vexa_encode)) return nullptr;
#if defined(VEXA_HAS_DEEP_SAMPLES)
    if (bytes == 2 && !encode_samples(uint16_t{}, vexa_encode16)) return nullptr;
#endif
  }
  if (job.exception != nullptr) {
    vexa_free(out);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(job.exception)), job.exception);
    Py_DECREF(job.exception);
    return nullptr;
  }
  if (status != VEXA_OK) {
    if (status == VEXA_ERROR_CANCELLED && job.callable_cancelled) failure += ": the progress callable asked to stop";
    return raise_status(status, failure);
  }
  PyObject* result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out), static_cast<Py_ssize_t>(out_size));
  vexa_free(out);
  return result;
}

const char* format_name(int format) { return format == VEXA_FORMAT_CONTAINER ? "container" : "codestream"; }

// Reads a data buffer's info; returns false with an exception set.
bool read_info_of(const Py_buffer& data, vexa_info* info) {
  // Headers only (a container's tile headers too): quick enough to keep the GIL.
  const vexa_status status =
      vexa_read_info(static_cast<const uint8_t*>(data.buf), static_cast<size_t>(data.len), info);
  if (status == VEXA_OK) return true;
  raise_call_status(status, "reading the header of " + std::to_string(data.len) + " bytes");
  return false;
}

// The image's sample depth in bits: 8 up to maxval 255, else the 9..16 the
// file records; deeper than 8 decodes into uint16.
int depth_of(const vexa_info& info) {
#if defined(VEXA_HAS_DEEP_SAMPLES)
  if (info.sample_depth > 8) return info.sample_depth;
#endif
  return info.maxval > 255 ? 16 : 8;
}

PyObject* read_info(PyObject*, PyObject* arg) {
  Py_buffer data;
  if (PyObject_GetBuffer(arg, &data, PyBUF_SIMPLE) != 0) return nullptr;
  vexa_info info;
  const bool ok = read_info_of(data, &info);
  PyBuffer_Release(&data);
  if (!ok) return nullptr;
  return Py_BuildValue("(kkkiIIsiiI)", static_cast<unsigned long>(info.width), static_cast<unsigned long>(info.height),
                       static_cast<unsigned long>(info.maxval), depth_of(info), info.tile_count, info.tile_size,
                       format_name(info.format), info.version, info.source_bit_depth, info.channels);
}

const char* kDecodeKeywords[] = {"data", "out", "max_pixels", "threads", "plane_axis", nullptr};

PyObject* decode_into(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* data_obj;
  PyObject* out_obj;
  unsigned long long max_pixels = VEXA_DEFAULT_MAX_PIXELS;
  int threads = 0;
  int plane_axis = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$Kii:decode_into", const_cast<char**>(kDecodeKeywords),
                                   &data_obj, &out_obj, &max_pixels, &threads, &plane_axis))
    return nullptr;
  if (plane_axis != 0 && plane_axis != 2) {
    PyErr_Format(PyExc_ValueError, "plane_axis must be 0 or 2, not %d", plane_axis);
    return nullptr;
  }
  if (threads < 0) {
    PyErr_SetString(PyExc_ValueError, "threads must be >= 0 (0 = all cores)");
    return nullptr;
  }
  Py_buffer data;
  if (PyObject_GetBuffer(data_obj, &data, PyBUF_SIMPLE) != 0) return nullptr;
  Py_buffer out;
  if (PyObject_GetBuffer(out_obj, &out, PyBUF_RECORDS) != 0) {
    PyBuffer_Release(&data);
    return nullptr;
  }
  struct Release {
    Py_buffer* a;
    Py_buffer* b;
    ~Release() {
      PyBuffer_Release(b);
      PyBuffer_Release(a);
    }
  } release{&data, &out};

  vexa_info info;
  if (!read_info_of(data, &info)) return nullptr;
  const std::string what = "decoding a " + image_text(info.width, info.height);
  const uint64_t pixels = static_cast<uint64_t>(info.width) * info.height;
  if (max_pixels != 0 && pixels > max_pixels)
    return raise_status(VEXA_ERROR_LIMIT, what + ", above max_pixels " + std::to_string(max_pixels));
  const bool deep = depth_of(info) > 8;
#if !defined(VEXA_HAS_DEEP_SAMPLES)
  if (deep) return raise_status(VEXA_ERROR_UNSUPPORTED, what + ": samples deeper than 8 bits");
#endif

  // The library writes `width` samples per row, rows `stride` samples apart:
  // uint8 for an image of 8 bits, uint16 for any.
  size_t stride = info.width;
  const int bytes = sample_bytes(out);
  if (bytes == 0 || (deep && bytes != 2)) {
    PyErr_Format(PyExc_TypeError, "out must hold %s samples, not buffer format '%s'",
                 deep ? "uint16" : "uint8 or uint16", out.format ? out.format : "B");
    return nullptr;
  }
#if !defined(VEXA_HAS_DEEP_SAMPLES)
  if (bytes == 2) {
    PyErr_SetString(PyExc_TypeError, "out must hold uint8 samples");
    return nullptr;
  }
#endif
  vexa_decode_options opts;
  vexa_decode_options_init(&opts);
  opts.max_pixels = max_pixels;
  opts.threads = threads;
  vexa_status status = VEXA_OK;
  if (out.ndim == 3) {
    // The planes along plane_axis, in place.
    const int y_axis = plane_axis == 0 ? 1 : 0, x_axis = plane_axis == 0 ? 2 : 1;
    if (out.shape[plane_axis] != static_cast<Py_ssize_t>(info.channels) ||
        out.shape[y_axis] != static_cast<Py_ssize_t>(info.height) ||
        out.shape[x_axis] != static_cast<Py_ssize_t>(info.width)) {
      PyErr_Format(PyExc_ValueError, "out has shape (%zd, %zd, %zd), the image is %lu planes of (%lu, %lu)",
                   out.shape[0], out.shape[1], out.shape[2], static_cast<unsigned long>(info.channels),
                   static_cast<unsigned long>(info.height), static_cast<unsigned long>(info.width));
      return nullptr;
    }
    auto decode_planes = [&](auto sample, auto library_decode) {
      PlaneLayout<decltype(sample)> layout;
      if (!planes_of_buffer(out, plane_axis, false, &layout)) return false;  // in place, or through copy
      Py_BEGIN_ALLOW_THREADS
      status = library_decode(static_cast<const uint8_t*>(data.buf), static_cast<size_t>(data.len), &opts,
                              layout.pixels, layout.pixel_step, layout.row_stride, layout.plane_step);
      Py_END_ALLOW_THREADS
      if (status == VEXA_OK) scatter_planes(layout, out, plane_axis);
      return true;
    };
    if (bytes == 1 && !decode_planes(uint8_t{}, vexa_decode_planes)) return nullptr;
    if (bytes == 2 && !decode_planes(uint16_t{}, vexa_decode_planes16)) return nullptr;
    if (status != VEXA_OK)
      return raise_call_status(status, what + " of " + std::to_string(info.channels) + " planes from " +
                                      std::to_string(data.len) + " bytes");
    Py_RETURN_NONE;
  }
  if (info.channels != 1) {
    PyErr_Format(PyExc_ValueError, "the image has %lu planes: out must have 3 dimensions",
                 static_cast<unsigned long>(info.channels));
    return nullptr;
  }
  if (out.ndim == 2) {
    if (out.shape[0] != static_cast<Py_ssize_t>(info.height) || out.shape[1] != static_cast<Py_ssize_t>(info.width)) {
      PyErr_Format(PyExc_ValueError, "out has shape (%zd, %zd), the image is (%lu, %lu)", out.shape[0], out.shape[1],
                   static_cast<unsigned long>(info.height), static_cast<unsigned long>(info.width));
      return nullptr;
    }
    if (out.strides[1] != bytes || out.strides[0] % bytes != 0 ||
        reinterpret_cast<uintptr_t>(out.buf) % static_cast<uintptr_t>(bytes) != 0 ||
        (info.height > 1 && out.strides[0] < static_cast<Py_ssize_t>(info.width) * bytes)) {
      PyErr_SetString(PyExc_ValueError, "out must have contiguous rows (column step 1, rows apart by >= the width)");
      return nullptr;
    }
    if (info.height > 1) stride = static_cast<size_t>(out.strides[0] / bytes);
  } else if (out.ndim == 1) {
    if (out.strides[0] != bytes || static_cast<uint64_t>(out.len) < pixels * static_cast<uint64_t>(bytes) ||
        reinterpret_cast<uintptr_t>(out.buf) % static_cast<uintptr_t>(bytes) != 0) {
      PyErr_Format(PyExc_ValueError, "out must be a contiguous buffer of at least %llu %s", static_cast<unsigned long long>(pixels),
                   bytes == 1 ? "bytes" : "uint16 samples");
      return nullptr;
    }
  } else {
    PyErr_Format(PyExc_ValueError, "out must have 2 dimensions (rows, columns), or 3 with planes, not %d", out.ndim);
    return nullptr;
  }

  Py_BEGIN_ALLOW_THREADS
#if defined(VEXA_HAS_DEEP_SAMPLES)
  if (bytes == 2)
    status = vexa_decode16(static_cast<const uint8_t*>(data.buf), static_cast<size_t>(data.len), &opts,
                           static_cast<uint16_t*>(out.buf), stride);
  else
#endif
    status = vexa_decode(static_cast<const uint8_t*>(data.buf), static_cast<size_t>(data.len), &opts,
                         static_cast<uint8_t*>(out.buf), stride);
  Py_END_ALLOW_THREADS
  if (status != VEXA_OK) return raise_call_status(status, what + " from " + std::to_string(data.len) + " bytes");
  Py_RETURN_NONE;
}

PyObject* default_threads(PyObject*, PyObject*) { return PyLong_FromLong(vexa_default_threads()); }

// The metadata items of a container as bytes (empty for none, or for a codestream).
PyObject* metadata(PyObject*, PyObject* arg) {
  Py_buffer data;
  if (PyObject_GetBuffer(arg, &data, PyBUF_SIMPLE) != 0) return nullptr;
  uint8_t* items = nullptr;
  size_t size = 0;
  const vexa_status status = vexa_get_metadata(static_cast<const uint8_t*>(data.buf), static_cast<size_t>(data.len),
                                               &items, &size);
  const Py_ssize_t length = data.len;
  PyBuffer_Release(&data);
  if (status != VEXA_OK) return raise_call_status(status, "reading the metadata of " + std::to_string(length) + " bytes");
  PyObject* result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(items), static_cast<Py_ssize_t>(size));
  vexa_free(items);
  return result;
}

PyMethodDef methods[] = {
    {"default_threads", default_threads, METH_NOARGS,
     "default_threads() -> int: the threads that threads=0 means, the cores this process may use."},
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode)), METH_VARARGS | METH_KEYWORDS,
     "encode(image, maxval=0, *, options...) -> bytes: the container of a 2-D buffer of samples."},
    {"metadata", metadata, METH_O, "metadata(data) -> bytes: a container's metadata items, back to back."},
    {"read_info", read_info, METH_O,
     "read_info(data) -> (width, height, maxval, depth, tiles, tile_size, format, version, source_bit_depth, planes)"},
    {"decode_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode_into)),
     METH_VARARGS | METH_KEYWORDS,
     "decode_into(data, out, *, max_pixels=DEFAULT_MAX_PIXELS, threads=0, plane_axis=0): decodes into a buffer "
     "(max_pixels 0: no limit)."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "vexa._vexa", "The C part of vexa; use the vexa package.", -1,
                          methods, nullptr, nullptr, nullptr, nullptr};

// Adds a new exception class `vexa.<name>` on `bases` to the module.
PyObject* add_error(PyObject* module, const char* name, const char* doc, PyObject* bases) {
  const std::string qualified = std::string("vexa.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
  if (cls == nullptr || PyModule_AddObjectRef(module, name, cls) != 0) {
    Py_XDECREF(cls);
    return nullptr;
  }
  return cls;  // the module and this reference keep it for the process's life
}

}  // namespace

PyMODINIT_FUNC PyInit__vexa(void) {
  PyObject* m = PyModule_Create(&module_def);
  if (m == nullptr) return nullptr;
  error_base = add_error(m, "Error", "A vexa call failed; the message is the library's status with the detail.",
                         nullptr);
  if (error_base == nullptr) return nullptr;
  struct Sub {
    vexa_status status;
    const char* name;
    const char* doc;
    PyObject* other_base;
  } subs[] = {
      {VEXA_ERROR_INVALID_ARGUMENT, "InvalidArgumentError", "An option out of its range, or a sample above maxval.",
       PyExc_ValueError},
      {VEXA_ERROR_UNSUPPORTED, "UnsupportedError", "An image this build or the format cannot hold.", nullptr},
      {VEXA_ERROR_CORRUPT_DATA, "CorruptDataError", "Damaged, truncated or inconsistent compressed data.", nullptr},
      {VEXA_ERROR_OUT_OF_MEMORY, "OutOfMemoryError", "The library could not allocate what it needs.",
       PyExc_MemoryError},
      {VEXA_ERROR_LIMIT, "LimitError", "The image has more pixels than max_pixels allows.", nullptr},
      {VEXA_ERROR_CANCELLED, "CancelledError", "The progress callable asked to stop the encode.", nullptr},
      {VEXA_ERROR_NOT_VEXA, "NotVexaError", "The data does not start with a vexa signature.", nullptr},
  };
  for (const Sub& s : subs) {
    PyObject* bases = s.other_base ? PyTuple_Pack(2, error_base, s.other_base) : Py_NewRef(error_base);
    if (bases == nullptr) return nullptr;
    error_classes[s.status] = add_error(m, s.name, s.doc, bases);
    Py_DECREF(bases);
    if (error_classes[s.status] == nullptr) return nullptr;
  }
  progress_type = PyStructSequence_NewType(&progress_desc);
  if (progress_type == nullptr || PyModule_AddObjectRef(m, "Progress", reinterpret_cast<PyObject*>(progress_type)) != 0)
    return nullptr;
  const uint32_t version = vexa_version();
  if (PyModule_AddObject(m, "library_version",
                         Py_BuildValue("(III)", version / 1000000u, version / 1000u % 1000u, version % 1000u)) != 0 ||
      PyModule_AddIntConstant(m, "HAS_LEVELS", has_effort_field<vexa_encode_options>() ? 1 : 0) != 0 ||
      PyModule_AddObject(m, "DEFAULT_MAX_PIXELS", PyLong_FromUnsignedLongLong(VEXA_DEFAULT_MAX_PIXELS)) != 0 ||
      PyModule_AddObject(m, "CODESTREAM_MAGIC", PyBytes_FromString(VEXA_CODESTREAM_MAGIC)) != 0 ||
      PyModule_AddObject(m, "CONTAINER_SIGNATURE",
                         PyBytes_FromStringAndSize(VEXA_CONTAINER_SIGNATURE, sizeof VEXA_CONTAINER_SIGNATURE - 1)) != 0)
    return nullptr;
#if defined(VEXA_HAS_DEEP_SAMPLES)
  if (PyModule_AddIntConstant(m, "HAS_DEEP_SAMPLES", 1) != 0) return nullptr;
#else
  if (PyModule_AddIntConstant(m, "HAS_DEEP_SAMPLES", 0) != 0) return nullptr;
#endif
  return m;
}
