# SPDX-License-Identifier: Apache-2.0
"""lentora calibrate on OpenCV's own chessboard photographs (opencv-doc: the right camera of a
stereo pair, 9 x 6 inner corners), against OpenCV's calibrateCamera + undistort."""
import glob
import json
import os
import subprocess

import cv2
import numpy as np
import pytest

LENTORA = os.environ["LENTORA"]
PHOTOS = sorted(glob.glob("/usr/share/doc/opencv-doc/examples/data/right[0-9][0-9].jpg"))
BOARD = (9, 6)


def run(*args, expect=0):
    result = subprocess.run([LENTORA, *map(str, args)], capture_output=True, text=True, timeout=300)
    assert result.returncode == expect, f"{args}: {result.stderr}"
    return result


def corners(gray):
    found, c = cv2.findChessboardCorners(gray, BOARD, cv2.CALIB_CB_ADAPTIVE_THRESH |
                                         cv2.CALIB_CB_NORMALIZE_IMAGE)
    if not found:
        return None
    return cv2.cornerSubPix(gray, c, (11, 11), (-1, -1),
                            (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_COUNT, 30, 0.001))[:, 0, :]


def straightness(boards, originals):
    """RMS distance of corners from each row's and column's line, each board scaled back to its
    spread in the photograph (so that shrinking the image does not count as straightening)."""
    total, count = 0.0, 0
    for pts, orig in zip(boards, originals):
        spread = lambda p: np.sqrt(((p - p.mean(0)) ** 2).sum(1).mean())
        pts = pts * (spread(orig) / spread(pts))
        grid = pts.reshape(BOARD[1], BOARD[0], 2)
        for line in [*grid, *grid.transpose(1, 0, 2)]:
            d = line - line.mean(0)
            total += np.linalg.eigvalsh(d.T @ d)[0]
            count += len(line)
    return np.sqrt(total / count)


@pytest.mark.skipif(not PHOTOS, reason="opencv-doc's sample photographs are not installed")
def test_calibrate_straightens_the_boards_as_well_as_opencv(tmp_path):
    result = json.loads(run("calibrate", *PHOTOS, "--board", "9x6", "--json").stdout)
    assert result["photographs"] == len(PHOTOS)
    assert result["straightness_after_px"] < 0.5 * result["straightness_before_px"]
    grays = [cv2.imread(p, cv2.IMREAD_GRAYSCALE) for p in PHOTOS]
    found = [corners(g) for g in grays]
    # OpenCV's own calibration and undistortion of the same photographs.
    h, w = grays[0].shape
    obj = np.zeros((BOARD[0] * BOARD[1], 3), np.float32)
    obj[:, :2] = np.mgrid[0:BOARD[0], 0:BOARD[1]].T.reshape(-1, 2)
    _, k, d, _, _ = cv2.calibrateCamera([obj] * len(found), found, (w, h), None, None)
    theirs, ours, originals = [], [], []
    for p, g, c in zip(PHOTOS, grays, found):
        # Each corrected photograph, its corners found again: the lines as a viewer sees them.
        a = corners(cv2.undistort(g, k, d))
        out = tmp_path / (os.path.basename(p) + ".png")
        run("render", p, out, *result["options"].split())
        b = corners(cv2.imread(str(out), cv2.IMREAD_GRAYSCALE))
        if a is not None and b is not None:
            theirs.append(a)
            ours.append(b)
            originals.append(c)
    assert len(ours) >= len(PHOTOS) - 3  # a board at the edge may be cut by either correction
    before = straightness(originals, originals)
    opencv = straightness(theirs, originals)
    lentora = straightness(ours, originals)
    print(f"straightness before {before:.4f} px, OpenCV {opencv:.4f} px, Lentora {lentora:.4f} px")
    assert lentora < 0.5 * before
    assert lentora <= opencv * 1.05  # at least as straight, to the re-detection's noise


def test_calibrate_refuses_what_it_cannot_use(tmp_path):
    blank = tmp_path / "blank.png"
    cv2.imwrite(str(blank), np.full((120, 160), 128, np.uint8))
    r = run("calibrate", blank, expect=3)
    assert "no photograph shows a chessboard of 9 x 6" in r.stderr
    assert "left out" in r.stderr
    r = run("calibrate", tmp_path / "none.jpg", expect=3)
    assert "cannot read" in r.stderr
    r = run("calibrate", blank, "--board", "2x2", expect=2)
    assert "at least 3 x 3" in r.stderr
