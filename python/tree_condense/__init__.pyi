import os
from collections.abc import Iterator, Mapping
from typing import Any, Callable, ClassVar, Literal, Protocol, SupportsIndex, overload

import numpy as np
import numpy.typing as npt

__version__: str

EDGE_DTYPE: np.dtype[np.void]

_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

class _SupportsWrite(Protocol):
    def write(self, data: Any, /) -> object: ...

class _SupportsRead(Protocol):
    def read(self) -> str | bytes: ...

_Source = _Path | _SupportsRead
# progress(phase, done, total)
_Progress = Callable[[str, int, int], object]
_Text = str | bytes | bytearray | memoryview | npt.NDArray[np.uint8]
# A table whose columns from, to and cost are arrays: a dict, or (as an
# ArrayLike) a DataFrame or a structured array such as Tree.edges.
_Columns = Mapping[str, npt.ArrayLike] | npt.NDArray[np.void]

class TreeFileError(ValueError):
    path: str | None
    line: int | None
    field: str | None

class Tree:
    @property
    def cost(self) -> int: ...
    @property
    def root(self) -> int: ...
    @property
    def n_records(self) -> int: ...
    @property
    def n_slots(self) -> int: ...
    @property
    def edges(self) -> npt.NDArray[np.void]: ...
    def live_edges(self) -> npt.NDArray[np.void]: ...
    def copy(self) -> Tree: ...
    def __copy__(self) -> Tree: ...
    def __deepcopy__(self, memo: object) -> Tree: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[tuple[int, int, int]]: ...
    def __eq__(self, other: object) -> bool: ...
    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Callable[..., Tree], tuple[int, int, int, object]]: ...
    def parent_array(self, nodes: int | None = None) -> npt.NDArray[np.int32]: ...
    def to_networkx(self, multigraph: bool = False) -> Any: ...
    @staticmethod
    def from_arrays(
        cost: int,
        root: int,
        from_: npt.ArrayLike | _Columns,
        to: npt.ArrayLike | None = None,
        edge_cost: npt.ArrayLike | None = None,
        nodes: int | None = None,
    ) -> Tree: ...
    @staticmethod
    def from_edges(
        cost: int, root: int, edges: npt.NDArray[np.void], nodes: int | None = None
    ) -> Tree: ...

class TreeFault:
    __members__: ClassVar[dict[str, TreeFault]]
    NONE: ClassVar[TreeFault]
    ENTERS_ROOT: ClassVar[TreeFault]
    ENTERED_TWICE: ClassVar[TreeFault]
    TAIL_UNREACHED: ClassVar[TreeFault]
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...

class TreeReport:
    @property
    def n_records(self) -> int: ...
    @property
    def n_slots(self) -> int: ...
    @property
    def n_distinct_values(self) -> int: ...
    @property
    def root(self) -> int: ...
    @property
    def smallest_nodes(self) -> int: ...
    @property
    def is_tree(self) -> bool: ...
    @property
    def fault(self) -> TreeFault: ...
    @property
    def slot(self) -> int: ...
    @property
    def line(self) -> int: ...
    @property
    def from_(self) -> int: ...
    @property
    def to(self) -> int: ...
    @property
    def first_entry_slot(self) -> int: ...
    @property
    def first_entry_line(self) -> int: ...
    @property
    def tail_on_cycle(self) -> bool: ...
    def __eq__(self, other: object) -> bool: ...

def condense_files(
    first: _Source,
    second: _Source,
    nodes: int,
    *,
    progress: _Progress | None = None,
    threads: int | None = None,
) -> Tree: ...
def condense_texts(
    first: _Text,
    second: _Text,
    nodes: int,
    *,
    progress: _Progress | None = None,
    threads: int | None = None,
) -> Tree: ...
def condense_files_to(
    first: _Path,
    second: _Path,
    nodes: int,
    out: _Path,
    memory_bytes: int = 0,
    scratch_dir: _Path | None = None,
    *,
    progress: _Progress | None = None,
    threads: int | None = None,
) -> None: ...
@overload
def condense(
    first: Tree,
    second: Tree,
    *,
    progress: _Progress | None = None,
    contractions: Literal[False] = False,
    threads: int | None = None,
) -> None: ...
@overload
def condense(
    first: Tree,
    second: Tree,
    *,
    progress: _Progress | None = None,
    contractions: Literal[True],
    threads: int | None = None,
) -> npt.NDArray[np.int32]: ...
def read_tree(
    path: _Source, nodes: int, *, progress: _Progress | None = None, threads: int | None = None
) -> Tree: ...
def read_tree_text(
    text: _Text, nodes: int, *, progress: _Progress | None = None, threads: int | None = None
) -> Tree: ...
def write_tree(
    tree: Tree,
    file: _Path | _SupportsWrite,
    *,
    progress: _Progress | None = None,
    threads: int | None = None,
) -> None: ...
def format_tree(tree: Tree) -> str: ...
def check_tree(tree: Tree) -> TreeReport: ...
def check_tree_file(path: _Path, nodes: int) -> TreeReport: ...
