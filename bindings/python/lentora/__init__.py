# SPDX-License-Identifier: Apache-2.0
"""The lentora package as pip installs it: the extension module (lentora.lentora, with the effect
module Lentora.so beside it in this folder) under the name lentora, as the build tree and
cmake --install give it."""
from . import lentora as _extension
from .lentora import Effect, Error, Result, render, stmap

__doc__ = _extension.__doc__
__all__ = ["Effect", "Error", "Result", "render", "stmap"]
