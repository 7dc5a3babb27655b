"""The factor object's blocks and constrained variances against the Octave
companion's on the same matrices: two hosts over one core, which must agree to
rounding. Runs where the checkout's Octave module is named by
KELMORA_OCTAVE_MODULE_DIR (the project's test command names it)."""

import os
import shutil
import subprocess

import numpy as np
import pytest

import kelmorasel
from test_kelmorasel import MATRICES, close_to

MODULE_DIR = os.environ.get("KELMORA_OCTAVE_MODULE_DIR")
OCTAVE = shutil.which("octave-cli")

pytestmark = pytest.mark.skipif(not MODULE_DIR or not OCTAVE,
                                reason="needs octave-cli and KELMORA_OCTAVE_MODULE_DIR")

# What Octave computes, each value on a line of its own in full precision;
# each block row after row.
SCRIPT = r"""
A = spconvert(load('A.txt'));
C = load('C.txt');
v = selectedInverseOfSpd(A, 'diag', 'constraints', C);
fid = fopen('constrained.txt', 'w'); fprintf(fid, '%.17g\n', v); fclose(fid);
for name = {'equal', 'unequal'}
  sizes = load([name{1} '.txt']);
  Zb = selectedInverseOfSpd(A, 'blocks', sizes);
  if ~iscell(Zb), Zb = squeeze(num2cell(Zb, [1 2])); end
  fid = fopen([name{1} '_blocks.txt'], 'w');
  for b = 1:numel(Zb), fprintf(fid, '%.17g\n', Zb{b}'); end
  fclose(fid);
end
"""


def write_values(path, values):
    np.savetxt(path, np.atleast_2d(values), fmt="%.17g")


@pytest.mark.parametrize("name", sorted(MATRICES))
def test_blocks_and_constrained_variances_agree_with_the_octave_companion(name, tmp_path):
    A = MATRICES[name].tocoo()
    n = A.shape[0]
    np.savetxt(tmp_path / "A.txt", np.column_stack([A.row + 1, A.col + 1, A.data]), fmt="%d %d %.17g")
    C = np.vstack([np.ones(n), (np.arange(n) % 3 == 0).astype(float)])
    write_values(tmp_path / "C.txt", C)
    sizes = {"equal": [6] * (n // 6), "unequal": [3, 7, 1, 5]}
    for kind, s in sizes.items():
        write_values(tmp_path / f"{kind}.txt", s)
    subprocess.run([OCTAVE, "--norc", "--quiet", "--no-window-system", "--eval",
                    f"addpath('{MODULE_DIR}'); {SCRIPT}"], cwd=tmp_path, check=True, timeout=300)

    F = kelmorasel.factorize(MATRICES[name])
    S = np.linalg.inv(MATRICES[name].toarray())
    assert close_to(F.constrained_diag(C), np.loadtxt(tmp_path / "constrained.txt"), S)
    for kind, s in sizes.items():
        ours = np.concatenate([block.ravel() for block in F.blocks(s)])
        assert close_to(ours, np.loadtxt(tmp_path / f"{kind}_blocks.txt"), S), kind
