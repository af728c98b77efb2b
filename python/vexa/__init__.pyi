import mmap
from typing import Any, Callable, List, NamedTuple, Optional, Protocol, Tuple, Union

import numpy
import numpy.typing

__version__: str
library_version: Tuple[int, int, int]
HAS_LEVELS: bool
HAS_DEEP_SAMPLES: bool
DEFAULT_MAX_PIXELS: int

class Error(Exception): ...
class InvalidArgumentError(Error, ValueError): ...
class UnsupportedError(Error): ...
class CorruptDataError(Error): ...
class OutOfMemoryError(Error, MemoryError): ...
class LimitError(Error): ...
class CancelledError(Error): ...
class NotVexaError(Error): ...

class Progress(Tuple[Any, ...]):
    event: str  # 'iteration', 'first_stage_end', 'classes_dropped' or 'section'
    stage: int
    iteration: int
    max_iterations: int
    improved: bool
    predictor_cost: Optional[float]
    threshold_cost: float
    class_cost: float
    side_bits: float
    cost: float
    classes: int
    section: Optional[str]  # 'header', 'class_map', 'predictors', 'thresholds' or 'errors'
    bits: int
    tile: int
    tile_count: int

class Info(NamedTuple):
    width: int
    height: int
    maxval: int
    depth: int  # 8, or 9..16 (decoded as uint16)
    tiles: int
    tile_size: int
    format: str  # 'container' or 'codestream'
    version: int
    source_bit_depth: int
    planes: int  # 1, or the planes of a stack (decoded as 3 dimensions)

class Pixels(bytearray):
    shape: Tuple[int, int]
    dtype: str
    def __init__(self, height: int, width: int, dtype: str = "uint8") -> None: ...

class _ArrayInterface(Protocol):
    @property
    def __array_interface__(self) -> dict: ...

# A 2-D image: a numpy array, a buffer with shape and format, an
# array-interface object or a PIL image of mode L, 1 or I;16.
Image = Union[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint16], memoryview, _ArrayInterface, Any]
Data = Union[bytes, bytearray, memoryview, mmap.mmap]

def encode(
    image: Image,
    *,
    level: Optional[int] = None,
    threads: int = 0,
    tile: Optional[int] = None,
    maxval: Optional[int] = None,
    classes: Optional[int] = None,
    order: Optional[int] = None,
    precision: Optional[int] = None,
    models: Optional[int] = None,
    accuracy: Optional[int] = None,
    iterations: Optional[int] = None,
    mmse: bool = False,
    huffman: bool = False,
    fixed_blocks: bool = False,
    refine: bool = False,
    progress: Optional[Callable[[Progress], Any]] = None,
    plane_axis: int = 0,
) -> bytes: ...
def decode(
    data: Data,
    *,
    out: Union[None, numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint16], bytearray, memoryview] = None,
    threads: int = 0,
    max_pixels: Optional[int] = ...,
    plane_axis: int = 0,
) -> Union[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint16], Pixels, bytearray, memoryview]: ...
def info(data: Data) -> Info: ...

class Record(NamedTuple):
    kind: Union[str, int]
    type: str
    data: bytes

def metadata(data: Data) -> List[Record]: ...
def default_threads() -> int: ...
def imread(path: Any, *, out: Any = ..., threads: int = ..., max_pixels: Optional[int] = ...,
           plane_axis: int = ...) -> Any: ...
def imwrite(path: Any, image: Any, *, level: Optional[int] = ..., **options: Any) -> None: ...
