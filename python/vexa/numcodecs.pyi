from typing import Any, Dict, Optional

import numpy
import numpy.typing
from numcodecs.abc import Codec

class Vexa(Codec):
    codec_id: str
    level: Optional[int]
    threads: int
    maxval: Optional[int]
    def __init__(self, level: Optional[int] = None, threads: int = 1, maxval: Optional[int] = None) -> None: ...
    def get_config(self) -> Dict[str, Any]: ...
    def encode(self, buf: Any) -> bytes: ...
    def decode(self, buf: Any, out: Optional[Any] = None) -> Any: ...
