# SPDX-License-Identifier: Apache-2.0
"""Rendering from several Python threads: separate Effects render at the same time and give the
pixels they give one after the other; calls on one Effect wait for each other rather than mixing
their settings; and the interpreter's lock is released while a frame renders."""

import sys
import threading
import time

import numpy as np

import lentora
from conftest import plate

JOBS = [
    (plate(90, 160, 4, np.float32, seed=1), dict(fov=80, reverse=True, resize="max2x")),
    (plate(120, 100, 3, np.uint16, seed=2), dict(fov={0: 20, 8: 120}, frame=5, path="classic")),
    (plate(64, 64, 2, np.uint8, seed=3), dict(fov=50, center=(10, 40), alpha="straight")),
    (plate(100, 140, 4, np.uint8, seed=4), dict(fov=95, orientation="diagonal", optimal=True)),
]


ROUNDS = 3


def in_threads(renderers, jobs_of):
    """Renders the jobs_of(i) ROUNDS times on thread i with renderers[i], all threads at once."""
    results = [[] for _ in renderers]
    failures = []
    start = threading.Barrier(len(renderers))

    def work(i, effect):
        try:
            start.wait()
            for _ in range(ROUNDS):
                for image, settings in jobs_of(i):
                    results[i].append(effect.render(image, **settings))
        except Exception as e:  # reported below, with the thread it happened on
            failures.append((i, e))

    threads = [threading.Thread(target=work, args=(i, e)) for i, e in enumerate(renderers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    return results


def one_after_the_other():
    effect = lentora.Effect()
    return {id(image): effect.render(image, **settings) for image, settings in JOBS}


def check(results, jobs_of, expected):
    for i, results_of_thread in enumerate(results):
        jobs = jobs_of(i)
        assert len(results_of_thread) == ROUNDS * len(jobs)
        for k, got in enumerate(results_of_thread):
            image, _ = jobs[k % len(jobs)]
            want = expected[id(image)]
            assert got.origin == want.origin
            assert got.image.tobytes() == want.image.tobytes()


def test_two_effects_in_two_threads_give_the_sequential_pixels():
    expected = one_after_the_other()
    halves = lambda i: JOBS[i::2]  # noqa: E731
    check(in_threads([lentora.Effect(), lentora.Effect()], halves), halves, expected)


def test_calls_on_one_effect_from_four_threads_wait_for_each_other():
    expected = one_after_the_other()
    every = lambda i: JOBS  # noqa: E731
    check(in_threads([lentora.Effect()] * 4, every), every, expected)


def test_the_interpreter_runs_other_threads_during_a_4k_render():
    frame = plate(2160, 3840, 4, np.float32)
    effect = lentora.Effect()
    stamps = []
    running = threading.Event()
    stop = threading.Event()

    def counter():
        running.set()
        while not stop.is_set():
            stamps.append(time.monotonic())

    previous = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    thread = threading.Thread(target=counter)
    try:
        thread.start()
        running.wait()
        began = time.monotonic()
        result = effect.render(frame, fov=70, reverse=True, resize="max2x", threads=2)
        ended = time.monotonic()
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(previous)
    assert result.image.shape[0] > 2160
    during = [t for t in stamps if began <= t <= ended]
    assert len(during) > 100
    # Held for the whole render, the lock would leave one gap as long as the render itself.
    gaps = np.diff([began, *during, ended])
    print(f"longest pause {gaps.max():.4f} s in a render of {ended - began:.4f} s")
    assert gaps.max() < (ended - began) / 4
