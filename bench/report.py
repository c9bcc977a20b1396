"""Prints the table of a bench/measure.py (or bench/idle.py) results file.

    /usr/bin/python3 bench/report.py results.json
    /usr/bin/python3 bench/report.py --compare before.json after.json
    /usr/bin/python3 bench/report.py --chart chart.png idle-results.json

One row per measurement: case | kavrix | other | ratio | note, where ratio is
kavrix / other. Every number is a median unless the row says otherwise.
--compare puts the kavrix column of an earlier run beside a later one:
case | kavrix before | kavrix after | other (after) | ratio (after) | note.
A file of bench/idle.py gets its own tables: CPU seconds per recorded second
of each tree's kavrix beside ffmpeg, per case and core set, with the ratios
and the targets, then peak memory and the refresh guard. --chart also draws
that CPU as grouped bars into a PNG (python3-matplotlib); otherwise
standard library only.
"""

import json
import statistics
import sys

MB = 1e6


def fmt(value, digits=2):
    return "-" if value is None else f"{value:.{digits}f}"


def ratio(a, b):
    return "-" if a is None or not b else f"{a / b:.2f}x"


def png_rows(png):
    med = png["medians_ms"]
    reps = png["repetitions"]
    rows = []

    def mbps(name, w, h):
        ms = med.get(name)
        return None if ms is None else w * h * 4 / MB / (ms / 1e3)

    for w, h in ((1920, 1080), (3840, 2160)):
        ours = mbps(f"BM_write_png_bgra/{w}/{h}", w, h)
        lib0 = mbps(f"BM_libpng/{w}/{h}/0", w, h)
        copy = mbps(f"BM_memcpy/{w}/{h}", w, h)
        note = f"MB/s = {w}*{h}*4 B / time; {reps} reps; higher is better"
        rows.append((f"PNG {w}x{h} write_png_bgra vs libpng L0, no filter",
                     f"{fmt(ours, 0)} MB/s", f"{fmt(lib0, 0)} MB/s", ratio(ours, lib0), note))
        rows.append((f"PNG {w}x{h} write_png_bgra vs memcpy",
                     f"{fmt(ours, 0)} MB/s", f"{fmt(copy, 0)} MB/s", ratio(ours, copy),
                     f"memcpy of the same {w * h * 4 / MB:.1f} MB: the bound"))
    lib1 = mbps("BM_libpng/1920/1080/1", 1920, 1080)
    if lib1:
        ours = mbps("BM_write_png_bgra/1920/1080", 1920, 1080)
        rows.append(("PNG 1920x1080 write_png_bgra vs libpng L1 (context)",
                     f"{fmt(ours, 0)} MB/s", f"{fmt(lib1, 0)} MB/s", ratio(ours, lib1),
                     "zlib level 1: what fast tools use"))
    return rows


def shot_rows(shot):
    rows = []
    reps = shot["repetitions"]
    runs = shot["command_runs"]
    for st in shot["sets"]:
        med = st["in_process_ms"]
        on = f"[cores {st['cpus']}]"
        for label, args in (("1920x1080 (whole screen)", "x:0/y:0/w:0/h:0"),
                            ("640x480 region at 100,100", "x:100/y:100/w:640/h:480")):
            ours = med.get(f"BM_kavrix_screenshot/{args}/real_time")
            bare = med.get(f"BM_bare_grab/{args}/real_time")
            shm = med.get(f"BM_bare_shm_grab/{args}/real_time")
            rows.append((f"shot {on} {label}: kavrix_screenshot vs bare XGetImage+copy",
                         f"{fmt(ours)} ms", f"{fmt(bare)} ms", ratio(ours, bare),
                         f"in process, wall; {reps} reps; bare writes no PNG"))
            if shm is not None:
                rows.append((f"shot {on} {label}: kavrix_screenshot vs bare XShmGetImage+copy",
                             f"{fmt(ours)} ms", f"{fmt(shm)} ms", ratio(ours, shm),
                             "one segment, attached before the loop"))
        cmd = st["command_ms"]
        sizes = st["command_sizes"]
        rows.append((f"shot {on} command 1920x1080: kavrix shot vs xwd -root",
                     f"{fmt(cmd['kavrix'], 1)} ms", f"{fmt(cmd['xwd'], 1)} ms",
                     ratio(cmd["kavrix"], cmd["xwd"]),
                     f"fork/exec wall, {runs} runs; xwd writes no PNG ({sizes['xwd'] / MB:.1f} MB)"))
        if "probe" in cmd:
            rows.append((f"command {on} kavrix probe (start-up, context)",
                         f"{fmt(cmd['probe'], 1)} ms", "", "",
                         "loading the library and FFmpeg, one probe"))
        rows.append((f"shot {on} command 1920x1080: kavrix shot vs maim -m 1",
                     f"{fmt(cmd['kavrix'], 1)} ms", f"{fmt(cmd['maim'], 1)} ms",
                     ratio(cmd["kavrix"], cmd["maim"]),
                     f"PNG sizes {sizes['kavrix'] / MB:.1f} MB vs {sizes['maim'] / MB:.1f} MB"))
    return rows


def record_rows(rec):
    rows = []
    base = rec["xvfb_baseline_cpu_per_s"]
    rows.append(("Xvfb CPU with the moving picture alone", f"{fmt(base)} s/s", "", "",
                 "included in every Xvfb figure below"))
    for c in rec["cases"]:
        name, jobs, expected = c["name"], c["jobs"], c["expected_frames"]
        ours, theirs = c["kavrix"], c["ffmpeg"]
        seconds = c["seconds"]
        probes = c["ffmpeg_probe"]
        ours_cpu = (ours["cpu_user_s"] + ours["cpu_sys_s"]) / seconds
        their_cpu = theirs["cpu_s"] / seconds
        who = f"{jobs} jobs in one process vs {jobs} ffmpeg" if jobs > 1 else "getrusage vs wait4"
        rows.append((f"rec {name}: CPU s per recorded s", f"{fmt(ours_cpu)}", f"{fmt(their_cpu)}",
                     ratio(ours_cpu, their_cpu),
                     f"user+sys / {seconds:g} s; {who}; lower is better"))

        ours_kept = ours["frames"]
        ours_probe = sum(p["frames"] for p in c["kavrix_probe"])
        their_kept = sum(p["frames"] for p in probes)
        prog = theirs["progress"]
        dup = sum(int(p.get("dup_frames", 0) or 0) for p in prog)
        drop = sum(int(p.get("drop_frames", 0) or 0) for p in prog)
        rows.append((f"rec {name}: frames kept / dropped (of {expected})",
                     f"{ours_kept} / {ours['dropped']}",
                     f"{their_kept} / {drop}",
                     ratio(ours_kept, their_kept),
                     f"short: {max(0, expected - ours_kept)} vs {max(0, expected - their_kept)}; "
                     f"ours: stop report (ffprobe {ours_probe}), lag events; ffmpeg: "
                     f"ffprobe -count_frames, -progress drop_frames (dup {dup})"))

        ours_x = ours["xvfb_cpu_s"] / ours["xvfb_wall_s"]
        their_x = theirs["xvfb_cpu_s"] / theirs["xvfb_wall_s"]
        rows.append((f"rec {name}: Xvfb CPU s per s", f"{fmt(ours_x)}", f"{fmt(their_x)}",
                     ratio(ours_x, their_x),
                     "/proc/PID/stat over the run; ffmpeg grabs "
                     + ("through MIT-SHM" if theirs.get("mit_shm") else "without MIT-SHM")))
        errors = theirs.get("errors") or []
        if errors:
            rows.append((f"rec {name}: ffmpeg said", "", errors[0][:60], "", ""))
    return rows


def format_rows(fm):
    rows = []
    on = f"[cores {fm['cpus']}]"
    for pic in fm["pictures"]:
        label = pic["picture"]
        proc = pic["in_process"]
        cmd = pic["command_ms"]
        sizes = pic["command_sizes"]
        maim_ms, maim_size = cmd.get("maim PNG"), sizes.get("maim PNG")
        for name, r in proc.items():
            rows.append((f"formats {on} {label}: kavrix_screenshot {name} vs maim PNG",
                         f"{fmt(r['median_ms'], 1)} ms, {r['size_bytes'] / 1e3:.0f} kB",
                         f"{fmt(maim_ms, 1)} ms, {maim_size / 1e3:.0f} kB",
                         ratio(r["median_ms"], maim_ms),
                         f"in process, {fm['runs']} runs; size ratio "
                         f"{ratio(r['size_bytes'], maim_size)}; maim as a command"))
        for ours, theirs in (("kavrix PNG level 1", "maim PNG"), ("kavrix PNG level 1", "scrot PNG"),
                             ("kavrix PNG stored", "maim PNG"), ("kavrix JPEG 90", "maim JPEG"),
                             ("kavrix JPEG 90", "scrot JPEG")):
            rows.append((f"formats {on} {label}: command {ours} vs {theirs}",
                         f"{fmt(cmd[ours], 1)} ms, {sizes[ours] / 1e3:.0f} kB",
                         f"{fmt(cmd[theirs], 1)} ms, {sizes[theirs] / 1e3:.0f} kB",
                         ratio(cmd[ours], cmd[theirs]),
                         f"fork/exec wall, {fm['command_runs']} runs; size ratio "
                         f"{ratio(sizes[ours], sizes[theirs])}"))
    for case in fm["recordings"]:
        mp4, webm = case["mp4"], case["webm"]
        cpu = {k: (v["cpu_user_s"] + v["cpu_sys_s"]) / v["recorded_s"] for k, v in case.items()
               if k in ("mp4", "webm")}
        codecs = "+".join(s.get("codec_name", "?") for s in webm["streams"])
        rows.append((f"formats {on} rec {case['name']}: CPU s per recorded s, WebM vs MP4",
                     fmt(cpu["webm"]), fmt(cpu["mp4"]), ratio(cpu["webm"], cpu["mp4"]),
                     f"{codecs} vs H.264+AAC; {fm['seconds']:g} s, {fm['bitrate_kbps']} kbit/s"))
        rows.append((f"formats {on} rec {case['name']}: frames / dropped, WebM vs MP4",
                     f"{webm['frames']} / {webm['dropped']}", f"{mp4['frames']} / {mp4['dropped']}",
                     ratio(webm["frames"], mp4["frames"]),
                     f"ffprobe frames {webm['probe']['frames']} vs {mp4['probe']['frames']}; "
                     f"files {webm['size_bytes'] / MB:.1f} MB vs {mp4['size_bytes'] / MB:.1f} MB"))
    return rows


def shm_text(uses):
    if uses is None:
        return "grabs (MIT-SHM unknown)"
    return "grabs through MIT-SHM" if uses else "grabs without MIT-SHM"


def ffmpeg_kept(case):
    """ffmpeg's pictures grabbed: frames in its files less the repeats -progress counts."""
    frames = sum(p["frames"] for p in case["ffmpeg_probe"])
    dup = sum(int(p.get("dup_frames", 0) or 0) for p in case["ffmpeg"]["progress"])
    return frames, dup


def paired_rows(c, on):
    """Rows of one case run on both sides (bench/measure.py record_pair)."""
    rows = []
    name, expected, seconds, fps = c["name"], c["expected_frames"], c["seconds"], c["fps"]
    ours, theirs = c["kavrix"], c["ffmpeg"]
    label = f"{name} {on}"
    ours_probe = sum(p["frames"] for p in c["kavrix_probe"])
    frames, dup = ffmpeg_kept(c)
    # Under overload ffmpeg's dup count can pass the frames it wrote: then it
    # tells nothing about the pictures grabbed.
    kept = frames - dup if dup <= frames else None
    rows.append((f"{label}: frames kept / dropped slots (of {expected})",
                 f"{ours['frames']} / {ours['dropped']}",
                 f"{kept} / {expected - kept}" if kept is not None else "? (dup > frames)",
                 ratio(ours["frames"], kept),
                 f"ours: stop report's frames / dropped_frames (ffprobe {ours_probe}; "
                 f"{max(0, expected - ours['frames'])} slots without a picture); ffmpeg: "
                 f"ffprobe {frames} less {dup} dup (-progress)"))
    jobs = c["jobs"]
    lengths = [p["duration_s"] for p in c["kavrix_probe"]]
    their_lengths = [p["duration_s"] for p in c["ffmpeg_probe"]]
    recorded = ours.get("recorded_s", seconds)
    per_job = ours.get("per_job", [])
    reported = [j["duration_s"] for j in per_job] or [ours["duration_s"]]
    worst = max((abs(length - recorded) for length in lengths), default=None)
    limit = 1 / fps + 0.2
    rows.append((f"{label}: file length (ffprobe) / duration_s",
                 f"{fmt(min(lengths, default=None))} s / {fmt(min(reported))} s"
                 if jobs > 1 else f"{fmt(lengths[0] if lengths else None)} s / "
                 f"{fmt(reported[0])} s",
                 f"{fmt(min(their_lengths, default=None))} s",
                 ratio(min(lengths, default=None), min(their_lengths, default=None)),
                 f"recorded {recorded:.2f} s (start to stop); ffmpeg -t {seconds:g}, "
                 f"{theirs['elapsed_s']:.2f} s wall; ours off by {fmt(worst)} s "
                 f"(limit {limit:.2f})" + ("; shortest of the jobs" if jobs > 1 else "")))
    ours_cpu = (ours["cpu_user_s"] + ours["cpu_sys_s"]) / seconds
    their_cpu = theirs["cpu_s"] / seconds
    who = f"{jobs} jobs in one process vs {jobs} ffmpeg" if jobs > 1 else "getrusage vs wait4"
    rows.append((f"{label}: CPU s per recorded s", fmt(ours_cpu), fmt(their_cpu),
                 ratio(ours_cpu, their_cpu), f"user+sys / {seconds:g} s; {who}; target 0.6x"))
    ours_x = ours["xvfb_cpu_s"] / ours["xvfb_wall_s"]
    their_x = theirs["xvfb_cpu_s"] / theirs["xvfb_wall_s"]
    rows.append((f"{label}: Xvfb CPU s per s", fmt(ours_x), fmt(their_x), ratio(ours_x, their_x),
                 f"/proc/PID/stat over the run; ours {shm_text(ours.get('shm_maps'))}, "
                 f"ffmpeg {shm_text(theirs.get('mit_shm'))}"))
    sources = {(j.get("report") or {}).get("source") for j in per_job} - {None}
    if sources - {"x11"}:
        rows.append((f"{label}: WARNING, not the screen", ", ".join(sorted(sources)), "", "",
                     "the stop reports say where the pixels came from"))
    if theirs.get("stopped"):
        rows.append((f"{label}: ffmpeg ran past -t", "", "; ".join(theirs["stopped"]), "",
                     f"out_time {theirs['progress'][0].get('out_time', '?')}"))
    if theirs.get("errors"):
        rows.append((f"{label}: ffmpeg said", "", theirs["errors"][0][:60], "", ""))
    return rows


def swept_rows(section):
    rows = [(f"Xvfb {section.get('screen', '')} CPU with the moving picture alone",
             f"{fmt(section['xvfb_baseline_cpu_per_s'])} s/s", "", "",
             "included in every Xvfb figure below")]
    for st in section["sets"]:
        on = f"[cores {st['cpus']}, Xvfb {st['server_cpus']}]"
        for c in st["cases"]:
            rows += paired_rows(c, on)
    return rows


def overload_rows(section):
    c = section["case"]
    return paired_rows(c, f"[cores {c['cpus']}, Xvfb {c['server_cpus']}]")


def leak_rows(leaks):
    rows = []
    phases = {p["phase"]: p for p in leaks["phases"]}
    start = phases.get("start")
    if not start:
        return [("leaks", "no result", "", "", f"bench_leaks exit {leaks['exit']}")]
    labels = (("first_shot", "after 1 screenshot"),
              ("shots", f"after {leaks['shots']} more screenshots"),
              ("first_recording", "after 1 recording"),
              ("recordings", f"after {leaks['recordings']} more recordings "
                             f"({leaks['record_ms']} ms each)"),
              ("recording_on_doomed_server", "while recording (server to be killed)"),
              ("server_killed", "after the server was killed and the recording stopped"))
    base = (f"{start['shm_attached']} / {start['shm_created']} / {start['fds']} / "
            f"{start['threads']}")
    for key, label in labels:
        p = phases.get(key)
        if not p:
            continue
        note = "shm attached / shm created by us / fds / threads"
        if p.get("failures"):
            note += f"; {p['failures']} of {p['runs']} calls failed"
        if key == "server_killed" and p.get("stop_report"):
            r = p["stop_report"]
            note += f"; stopped with {r.get('frames')} frames, {r.get('duration_s')} s"
            if r.get("source"):
                note += f", source {r['source']}"
        rows.append((f"leaks: {label}",
                     f"{p['shm_attached']} / {p['shm_created']} / {p['fds']} / {p['threads']}",
                     f"{base} at start", "", note))
    rows.append(("leaks: segments of ours left after exit", str(leaks["segments_left_after_exit"]),
                 "0", "", f"/proc/sysvipc/shm; exit {leaks['exit']}"))
    return rows


def stage_rows(stages):
    rows = []
    for s in stages:
        size = f"{s['width']}x{s['height']}"
        total = s["total_ms"]
        for stage, label in (("grab", s.get("grab_path", "grab_frame")),
                             ("convert", s.get("converter", "sws_scale") + " BGRA->YUV420P"),
                             ("encode", "send_frame/receive_packet"),
                             ("mux", "av_interleaved_write_frame")):
            ms = s[f"{stage}_ms"]
            rows.append((f"stage {size} {stage}: {label}", f"{ms:.2f} ms", f"{total:.2f} ms total",
                         f"{100 * ms / total:.0f}%" if total else "-",
                         f"{s['frames']} frames at {s['fps']} fps; ratio = share of total"))
        rows.append((f"stage {size} whole frame", f"{total:.2f} ms",
                     f"{1000 / s['fps']:.1f} ms budget", ratio(total, 1000 / s["fps"]),
                     f"{s['encoder']}, threads {s['threads'] or 'auto'}; "
                     f"{s['from_screen']}/{s['frames']} grabs from the screen"))
    return rows


def memory_rows(mem):
    rows = []
    ours, theirs = mem["record_rss_kb"]["kavrix"], mem["record_rss_kb"]["ffmpeg"]
    theirs = [v for v in theirs if v]

    def mbk(kb):
        return None if kb is None else kb * 1024 / MB

    def pick(samples, which):
        if not samples:
            return None
        if which == "first":
            return samples[1] if len(samples) > 1 else samples[0]
        return samples[-1] if which == "last" else max(samples)

    n = mem["seconds"]
    for which, label in (("first", "after 2 s"), ("last", f"at {n:g} s"), ("max", "max")):
        a, b = mbk(pick(ours, which)), mbk(pick(theirs, which))
        rows.append((f"rec 1920x1080@30 VmRSS {label}", f"{fmt(a, 1)} MB", f"{fmt(b, 1)} MB",
                     ratio(a, b), "sampled each second; other = ffmpeg x11grab"))
    shots = mem["shot"]
    rises = [(s["hwm_kb"] - s["rss_before_kb"]) * 1024 for s in shots]
    frame = 1920 * 1080 * 4
    rise = statistics.median(rises)
    ok = all(s["reset_ok"] for s in shots)
    rows.append(("shot 1920x1080 peak rise (VmHWM - RSS before)", f"{rise / MB:.1f} MB",
                 f"{frame / MB:.1f} MB frame", ratio(rise, frame),
                 f"fresh process, after a warm-up shot; median of {len(shots)}"
                 + ("" if ok else "; clear_refs FAILED")))
    return rows


def print_table(rows, out, header=("case", "kavrix", "other", "ratio", "note")):
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]

    def line(r):
        return "| " + " | ".join(str(v).ljust(w) for v, w in zip(r, widths)) + " |"

    out.write(line(header) + "\n")
    out.write("|" + "|".join("-" * (w + 2) for w in widths) + "|\n")
    for r in rows:
        out.write(line(r) + "\n")


def all_rows(res):
    rows = []
    for key, fn in (("png", png_rows), ("shot", shot_rows), ("record", record_rows),
                    ("stages", stage_rows), ("memory", memory_rows), ("formats", format_rows),
                    ("record4k", swept_rows),
                    ("jobs8", swept_rows), ("overload", overload_rows), ("leaks", leak_rows),
                    ("stages4k", stage_rows)):
        if key in res:
            rows += fn(res[key])
    return rows


def print_head(res, out):
    m = res.get("machine", {})
    out.write(f"Kavrix benchmarks  {m.get('date', '')}\n")
    load = m.get("load")
    load_text = f"  load average {load[0]:.2f} before, {load[1]:.2f} after" if load else ""
    out.write(f"  nproc {m.get('nproc')}  cpu {m.get('cpu')}  kernel {m.get('kernel')}{load_text}\n")
    ffmpeg = " ".join(str(m.get("ffmpeg", "")).split()[:3])
    screens = m.get("screens", {})
    by_size = {}
    for section, size in screens.items():
        by_size.setdefault(size, []).append(section)
    screen_text = "; ".join(f"{size}x24: {' '.join(secs)}" for size, secs in by_size.items())
    out.write(f"  {ffmpeg}  commit {m.get('commit')}  measured in {m.get('measure_s', 0):.0f} s\n")
    out.write(f"  Xvfb screens {screen_text or '1920x1080x24'}\n")
    cores = m.get("cores")
    if cores:
        out.write(f"  cores: allowed {cores['allowed']}; sets: all {cores['all']}, two "
                  f"{cores['two']}, one {cores['one']}; Xvfb and picture: {cores['server']}\n")
    if m.get("note"):
        out.write(f"  note: {m['note']}\n")
    if "record" in res:
        c = res["record"]["cases"][0]
        out.write(f"  recordings: {c['seconds']} s each, {res['record']['bitrate_kbps']} kbit/s, "
                  "silent AAC track on both sides\n")
    for key in ("record4k", "jobs8"):
        if key in res:
            c = res[key]["sets"][0]["cases"][0]
            out.write(f"  {key}: {c['seconds']} s each, {res[key]['bitrate_kbps']} kbit/s, "
                      "libx264 ultrafast/zerolatency beside ours, silent AAC on both sides\n")


# bench/idle.py -----------------------------------------------------------------
IDLE_TARGETS = {
    # kind of case: (largest ratio, what it is a ratio to)
    "idle": (0.1, "ffmpeg"),
    "vfr": (0.03, "ffmpeg"),
    "jobs": (4.0, "one job"),
    "typing": (0.2, "ffmpeg"),
    "busy": (0.4, "ffmpeg"),
}


def idle_kind(c):
    if c.get("jobs", 1) > 1:
        return "jobs"
    if c.get("vfr"):
        return "vfr"
    return {"clock": "idle"}.get(c["kind"], c["kind"])


def idle_ratio(c, tree):
    """(ratio, what it is to) of a tree's run in a case, or (None, ...)."""
    ours = c.get("ours", {}).get(tree, {})
    if "per_s" not in ours:
        return None, None
    if idle_kind(c) == "jobs":
        one = c.get("one_job", {}).get(tree, {})
        return (ours["per_s"] / one["per_s"] if one.get("per_s") else None), "one job"
    theirs = c["ffmpeg"]["per_s"]
    return (ours["per_s"] / theirs if theirs > 0 else None), "ffmpeg"


def ffmpeg_keeps_all(c):
    f = c.get("ffmpeg", {})
    return (not f.get("drop_frames") and not f.get("dup_frames")
            and (f.get("frames") or 0) >= c["expected_frames"] and not f.get("stopped"))


def idle_verdict(c, tree):
    ratio_value, _ = idle_ratio(c, tree)
    if ratio_value is None:
        return "-"
    limit, _ = IDLE_TARGETS[idle_kind(c)]
    ok = ratio_value <= limit
    ours = c["ours"][tree]
    notes = []
    if idle_kind(c) == "jobs" and c["set"] == "two" and ours.get("dropped"):
        ok = False
        notes.append("dropped")
    if idle_kind(c) == "busy" and ffmpeg_keeps_all(c) and ours.get("dropped"):
        ok = False
        notes.append("dropped")
    if ok:
        return "met"
    over = f"{ratio_value / limit:.1f}x over" if ratio_value > limit else "ratio ok"
    return "MISSED (" + ", ".join([over] + notes) + ")"


def idle_frames(run, expected, jobs=1):
    if not run or "frames" not in run:
        return "-"
    if "dropped" in run:
        return f"{run['frames']}/{expected * jobs} -{run['dropped'] or 0}"
    return (f"{run['frames']}/{expected} dup {run.get('dup_frames', 0)} "
            f"drop {run.get('drop_frames', 0)}")


def idle_rows(idle):
    trees = list(idle["trees"])
    rows = []
    for c in idle["cases"]:
        if "skipped" in c:
            limit, to = IDLE_TARGETS[idle_kind(c)]
            rows.append((c["name"], f"{c['set']} ({c['cpus']})", "-") +
                        ("-",) * (2 * len(trees)) + (f"<= {limit:g}x {to}", "-", c["skipped"]))
            continue
        kind = idle_kind(c)
        limit, to = IDLE_TARGETS[kind]
        row = [c["name"], f"{c['set']} ({c['cpus']})", fmt(c["ffmpeg"]["per_s"], 3)]
        for t in trees:
            ours = c["ours"].get(t, {})
            row.append(fmt(ours.get("per_s"), 3) if "per_s" in ours else "n/a")
        for t in trees:
            r, _ = idle_ratio(c, t)
            row.append("-" if r is None else f"{r:.2f}x")
        row.append(f"<= {limit:g}x {to}")
        measured = [t for t in trees if "per_s" in c["ours"].get(t, {})]
        row.append(f"{measured[-1]}: {idle_verdict(c, measured[-1])}" if measured else "-")
        notes = [f"ffmpeg {idle_frames(c['ffmpeg'], c['expected_frames'])}"]
        for t in trees:
            ours = c["ours"].get(t, {})
            if "per_s" in ours:
                notes.append(f"{t} {idle_frames(ours, c['expected_frames'], c.get('jobs', 1))}")
        if kind == "jobs":
            for t in trees:
                one = c.get("one_job", {}).get(t, {})
                r, _ = idle_ratio(c, t)
                if one.get("per_s") is not None:
                    notes.append(f"{t}: one job {one['per_s']:.3f}"
                                 + (f", {c['ours'][t]['per_s'] / c['ffmpeg']['per_s']:.2f}x"
                                    " one ffmpeg" if c["ffmpeg"]["per_s"] else ""))
        row.append("; ".join(notes))
        rows.append(tuple(row))
    header = (("case", "cores", "ffmpeg") + tuple(trees) +
              tuple(f"{t} ratio" for t in trees) + ("target", "last tree measured", "frames / dropped"))
    return rows, header


def idle_split_rows(idle):
    """CPU s per recorded s of the recorder and of Xvfb (less its baseline), and
    CPU ms per picture kept (ffmpeg: its distinct pictures, less duplicates)."""
    trees = list(idle["trees"])
    rows = []

    def split(run, pictures):
        if not run or "per_s" not in run:
            return "n/a"
        seconds = run["seconds"]
        per = f", {1e3 * run['per_s'] * seconds / pictures:.1f} ms/pic" if pictures else ""
        return f"{run['recorder_per_s']:.3f} + {run['xvfb_net_s'] / seconds:.3f}{per}"

    for c in idle["cases"]:
        if "skipped" in c:
            continue
        f = c["ffmpeg"]
        row = [c["name"], c["set"],
               split(f, (f.get("frames") or 0) - (f.get("dup_frames") or 0))]
        for t in trees:
            run = c["ours"].get(t, {})
            row.append(split(run, run.get("frames")))
        rows.append(tuple(row))
    header = ("case", "cores", "ffmpeg") + tuple(trees)
    return rows, header


def idle_memory_rows(idle):
    trees = list(idle["trees"])
    rows = []
    for c in idle["cases"]:
        if "skipped" in c or c.get("jobs", 1) > 1:
            continue
        theirs = c["ffmpeg"]["maxrss_kb"] / 1024
        row = [c["name"], c["set"], f"{theirs:.0f}"]
        for t in trees:
            ours = c["ours"].get(t, {})
            row.append(f"{ours['maxrss_kb'] / 1024:.0f}" if "maxrss_kb" in ours else "n/a")
        for t in trees:
            ours = c["ours"].get(t, {})
            row.append(ratio(ours.get("maxrss_kb"), c["ffmpeg"]["maxrss_kb"]))
        rows.append(tuple(row))
    header = (("case", "cores", "ffmpeg MB") + tuple(f"{t} MB" for t in trees) +
              tuple(f"{t} ratio" for t in trees))
    return rows, header


def print_idle(res, out):
    idle = res["idle"]
    m = res.get("machine", {})
    out.write(f"Recording cost by screen activity  {m.get('date', '')}\n")
    load = m.get("load") or [0, 0]
    out.write(f"  nproc {m.get('nproc')}  cpu {m.get('cpu')}  load {load[0]:.2f} before, "
              f"{load[1]:.2f} after; measured in {m.get('measure_s', 0):.0f} s\n")
    for t, facts in idle["trees"].items():
        out.write(f"  {t}: {facts.get('commit')} ({facts.get('source') or facts['build']})"
                  f"{'' if facts.get('vfr') else ', no --vfr'}\n")
    out.write(f"  {idle['seconds']} s per run, {idle['bitrate_kbps']} kbit/s, libx264 "
              "ultrafast/zerolatency and a silent AAC track on the ffmpeg side; the X server, "
              "the picture and xterm on the measured cores\n")
    out.write("  CPU seconds per recorded second = (recorder + Xvfb - Xvfb without a "
              "recorder) / recorded seconds; ratio = kavrix / ffmpeg (8 jobs: / one job of "
              "the same host); frames = kept/expected -dropped\n\n")
    rows, header = idle_rows(idle)
    print_table(rows, out, header)
    out.write("\nWhere it goes: recorder + Xvfb (CPU s per recorded s), and all of it per "
              "picture kept (ffmpeg: less its duplicates)\n\n")
    rows, header = idle_split_rows(idle)
    print_table(rows, out, header)
    out.write("\nPeak memory (ru_maxrss) of the recorders\n\n")
    rows, header = idle_memory_rows(idle)
    print_table(rows, out, header)
    fixed = idle.get("fixed") or []
    if fixed:
        out.write("\nStarting and finishing: a whole 1 s recording of the idle screen (1080p30, "
                  "--vfr where known), CPU s, recorder + Xvfb; in every run's figure above this "
                  "comes once, less about a second's worth of recording\n\n")
        frows = [(f["tree"], f["set"], "vfr" if f.get("vfr") else "cfr",
                  f"{f['cpu_s'] + f['xvfb_cpu_s']:.3f}", f"{f['wall_s']:.2f}",
                  f"{f['maxrss_kb'] / 1024:.0f}") for f in fixed]
        print_table(frows, out, ("tree", "cores", "rate", "CPU s", "wall s", "max RSS MB"))
    guard = idle.get("guard") or []
    if guard:
        out.write("\nRefresh guard: a whole read and a whole conversion every "
                  f"{guard[0]['refresh_s']:g} s ({guard[0]['tree']}, bench_frame_stages "
                  "medians of a whole frame)\n\n")
        grows = []
        for g in guard:
            idle_after = [c["ours"].get(g["tree"], {}).get("per_s") for c in idle["cases"]
                          if c.get("kind") == "clock" and c.get("jobs", 1) == 1 and c.get("screen") == g["screen"]
                          and "per_s" in c.get("ours", {}).get(g["tree"], {})]
            share = (f"{100 * g['guard_per_s'] / min(idle_after):.1f}% of the cheapest idle "
                     "recording" if idle_after else "")
            grows.append((g["screen"], f"{g['grab_ms']:.2f}", f"{g['convert_ms']:.2f}",
                          f"{g['guard_per_s']:.4f}", share))
        print_table(grows, out, ("screen", "grab ms", "convert ms", "CPU s per s", "share"))


def draw_idle_chart(res, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    idle = res["idle"]
    trees = list(idle["trees"])
    sets = []
    for c in idle["cases"]:
        if c["set"] not in sets:
            sets.append(c["set"])
    fig, axes = plt.subplots(len(sets), 1, figsize=(13, 4.6 * len(sets)), squeeze=False)
    colours = ["#7f7f7f", "#d62728", "#1f77b4", "#2ca02c", "#9467bd"]
    for ax, label in zip(axes[:, 0], sets):
        cases = [c for c in idle["cases"] if c["set"] == label and "skipped" not in c]
        series = [("ffmpeg", [c["ffmpeg"]["per_s"] for c in cases], [False] * len(cases))]
        for t in trees:
            if any("per_s" in c["ours"].get(t, {}) for c in cases):
                series.append((f"kavrix {t}",
                               [c["ours"].get(t, {}).get("per_s") for c in cases],
                               ["skipped" in c["ours"].get(t, {}) for c in cases]))
        width = 0.8 / len(series)
        for i, (name, values, skipped) in enumerate(series):
            xs = [k + (i - (len(series) - 1) / 2) * width for k in range(len(cases))]
            bars = ax.bar(xs, [v or 0 for v in values], width, label=name,
                          color=colours[i % len(colours)])
            for b, v, skip in zip(bars, values, skipped):
                ax.annotate("" if skip else "n/a" if v is None else f"{v:.2f}",
                            (b.get_x() + b.get_width() / 2, b.get_height()),
                            ha="center", va="bottom", fontsize=7)
        ax.set_xticks(range(len(cases)))
        ax.set_xticklabels([c["name"] + ("\n(ffmpeg: one)" if c.get("jobs", 1) > 1 else "")
                            for c in cases], fontsize=8)
        cpus = cases[0]["cpus"] if cases else ""
        ax.set_title(f"CPU per recorded second (recorder + Xvfb), cores: {label} ({cpus})")
        ax.set_ylabel("CPU s / s")
        ax.legend(fontsize=8)
        ax.grid(axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    out = sys.stdout
    chart = None
    if len(sys.argv) == 4 and sys.argv[1] == "--chart":
        chart = sys.argv[2]
        del sys.argv[1:3]
    if len(sys.argv) == 4 and sys.argv[1] == "--compare":
        with open(sys.argv[2]) as f:
            before = json.load(f)
        with open(sys.argv[3]) as f:
            after = json.load(f)
        out.write("BEFORE\n")
        print_head(before, out)
        out.write("AFTER\n")
        print_head(after, out)
        out.write("  ratio = kavrix after / other; medians throughout\n\n")
        earlier = {r[0]: r for r in all_rows(before)}
        rows = [(r[0], earlier.get(r[0], ("", "-"))[1], r[1], r[2], r[3], r[4])
                for r in all_rows(after)]
        print_table(rows, out, ("case", "kavrix before", "kavrix after", "other (after)",
                                "ratio (after)", "note (after)"))
        return
    with open(sys.argv[1]) as f:
        res = json.load(f)
    rows = all_rows(res)
    if rows:
        print_head(res, out)
        out.write("  ratio = kavrix / other; medians throughout\n\n")
        print_table(rows, out)
    if "idle" in res:
        if rows:
            out.write("\n")
        print_idle(res, out)
        if chart:
            draw_idle_chart(res, chart)
            out.write(f"\nchart: {chart}\n")


if __name__ == "__main__":
    main()
