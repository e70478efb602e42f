# What the engine makes of a weights file: the configuration with the origin
# of every value, the tensor table with how each tensor is used, parameter
# and size totals, the contrastive head, and the outcome and warning lines of
# a real load (the engine's own text, captured from standard error).
import os
import sys
import tempfile
from typing import Dict

from . import config as cfg
from .container import ContainerError, parse
from .quantize import classify

CONFIG_ORDER = ["d_model", "num_heads", "num_kv_heads", "num_encoder_layers",
                "num_decoder_layers", "vocab_size", "max_enc_len", "max_dec_len", "ffn_dim",
                "no_feedforward", "activation", "rope_theta"]


def _head(c, config) -> Dict:
    names = ("contrastive_proj_kernel", "contrastive_hidden_kernel", "contrastive_hidden_bias")
    counts = [c.element_count(n) for n in names]
    absent = [n for n, k in zip(names, counts) if k is None]
    if absent:
        return {"status": "absent", "missing": absent}
    proj, hidden, h = counts
    if h == 0 or hidden != h * config.d_model or proj % h:
        return {"status": "skipped", "reason": "shape mismatch: hidden_bias %d, hidden_kernel %d "
                "(needs %d), proj_kernel %d (needs a multiple of %d)"
                % (h, hidden, h * config.d_model, proj, h)}
    return {"status": "present", "hidden": h, "dim": proj // h}


def capture_stderr(fn):
    """(fn(), text fn wrote to file descriptor 2, exception or None): the
    engine writes its warning lines there, below Python's sys.stderr."""
    sys.stderr.flush()
    saved = os.dup(2)
    result, error = None, None
    with tempfile.TemporaryFile() as tmp:
        os.dup2(tmp.fileno(), 2)
        try:
            result = fn()
        except Exception as e:  # reported to the caller with the captured text
            error = e
        finally:
            sys.stderr.flush()
            os.dup2(saved, 2)
            os.close(saved)
        tmp.seek(0)
        text = tmp.read().decode("utf-8", "replace")
    return result, text, error


def _load_outcome(data: bytes) -> Dict:
    import tarvix_rs
    eng, text, error = capture_stderr(lambda: tarvix_rs.TarvixEngine.from_bytes(data, ""))
    out = {"ok": error is None, "error": str(error) if error is not None else None,
           "warnings": [line for line in text.splitlines() if line]}
    del eng
    return out


def inspect_bytes(data: bytes, path: str = "") -> Dict:
    """The report as a dict (rendered by render()); ContainerError when the
    engine cannot even read the container."""
    c = parse(data)
    config = cfg.from_metadata(c.metadata)
    refused = config.error()
    report = {"file": path, "file_bytes": len(data), "metadata": dict(c.metadata),
              "config": {k: {"value": config.settings[k].value, "source": config.settings[k].source,
                             "note": config.settings[k].note} for k in CONFIG_ORDER},
              "config_error": refused}

    slots = {} if refused else {s.name: s for s in cfg.naming_scheme(config)}
    roles = {}
    params = {"4-bit": 0, "float": 0, "scales": 0, "unused": 0}
    kinds = {}
    for name, slot in slots.items():
        if slot.role != cfg.LINEAR:
            continue
        try:
            kind = kinds[name] = classify(c, slot)
        except ContainerError:
            continue  # the row shows the bad offsets
        if kind == "missing":
            if name in c.tensors:
                roles[name] = "unreadable (I4 shape mismatch): zeros at load"
            continue
        roles[name] = "4-bit, pre-quantized" if kind == "prequantized" else "float, quantized at load"
        params["4-bit"] += slot.in_feat * slot.out_feat
        scale = name + ".scale"
        if scale in c.tensors:
            roles[scale] = "scales of " + name if kind == "prequantized" else \
                "scales not used (count does not fit out_feat %d)" % slot.out_feat
            if kind == "prequantized":
                params["scales"] += c.element_count(scale) or 0

    rows = []
    for name in sorted(c.tensors):
        e = c.tensors[name]
        start, end = e.data_offsets
        slot = slots.get(name)
        if not (start <= end <= c.data_size):
            role = "offsets out of range: loading fails if it is read"
        elif name in roles:
            role = roles[name]
        elif slot is not None and slot.role != cfg.LINEAR:
            role = {"embedding": "float, embedding", "vector": "float, norm",
                    "scalar": "float, gate", "head": "float, contrastive head"}[slot.role]
            count = c.element_count(name)
            if count is None:
                role = "unreadable (I4 shape mismatch): treated as absent"
            else:
                params["float"] += count
        elif refused:
            role = "unknown (configuration refused)"
        else:
            role = "not read"
            params["unused"] += c.element_count(name) or 0
        rows.append({"name": name, "dtype": e.dtype, "shape": e.shape,
                     "bytes": end - start if end >= start else None, "role": role})
    report["tensors"] = rows

    absent = [n for n, s in slots.items() if n not in c.tensors and s.role in (cfg.VECTOR, cfg.SCALAR)]
    missing_linear = [n for n, k in kinds.items() if k == "missing"]
    report["absent"] = {"linear_zero_filled": missing_linear, "norms_and_gates_zero": absent}
    report["parameters"] = {
        "total": params["4-bit"] + params["float"], "4-bit": params["4-bit"],
        "float": params["float"], "scale_values": params["scales"],
        "unused_values": params["unused"],
        "tensor_bytes": sum(r["bytes"] or 0 for r in rows)}
    report["contrastive_head"] = None if refused else _head(c, config)
    report["load"] = _load_outcome(data)
    return report


def _human(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return ("%d %s" % (n, unit)) if unit == "B" else ("%.1f %s" % (n, unit))
        n /= 1024.0


def _table(header, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    line = lambda r: "  ".join(str(x).ljust(w) for x, w in zip(r, widths)).rstrip()
    return [line(header), line(["-" * w for w in widths])] + [line(r) for r in rows]


def render(r) -> str:
    out = ["file: %s (%s)" % (r["file"], _human(r["file_bytes"])), "", "configuration:"]
    conf = []
    for key, s in r["config"].items():
        source = s["source"] + ("; " + s["note"] if s["note"] else "")
        value = s["value"]
        if isinstance(value, bool):
            value = "true" if value else "false"
        conf.append([key, value, source])
    out += ["  " + x for x in _table(["key", "value", "from"], conf)]
    if r["config_error"]:
        out.append("  refused: " + r["config_error"])
    else:
        d, h, kv = (r["config"][k]["value"] for k in ("d_model", "num_heads", "num_kv_heads"))
        out.append("  derived: head_dim %d, kv_dim %d, %d query heads per key/value head"
                   % (d // h, d // h * kv, h // kv))
    out += ["", "tensors (%d):" % len(r["tensors"])]
    rows = [[t["name"], t["dtype"], "[" + ", ".join(map(str, t["shape"])) + "]",
             t["bytes"] if t["bytes"] is not None else "?", t["role"]] for t in r["tensors"]]
    out += ["  " + x for x in _table(["name", "dtype", "shape", "bytes", "use"], rows)]
    a = r["absent"]
    if a["linear_zero_filled"]:
        out.append("  absent projections (zeros, with a warning): %d" % len(a["linear_zero_filled"]))
    if a["norms_and_gates_zero"]:
        out.append("  absent norms and gates (zeros, silently): %d" % len(a["norms_and_gates_zero"]))
    p = r["parameters"]
    out += ["", "parameters: %s (4-bit %s, float %s), plus %s scale values"
            % tuple("{:,}".format(p[k]) for k in ("total", "4-bit", "float", "scale_values")),
            "size: %s of tensor data, %s file" % (_human(p["tensor_bytes"]), _human(r["file_bytes"]))]
    if p["unused_values"]:
        out.append("not read by the engine: {:,} values".format(p["unused_values"]))
    head = r["contrastive_head"]
    if head is None:
        out.append("contrastive head: unknown (configuration refused)")
    elif head["status"] == "present":
        out.append("contrastive head: present, hidden %d, embedding width %d"
                   % (head["hidden"], head["dim"]))
    elif head["status"] == "absent":
        out.append("contrastive head: none (missing %s)" % ", ".join(head["missing"]))
    else:
        out.append("contrastive head: skipped at load, " + head["reason"])
    load = r["load"]
    out += ["", "load: " + ("ok" if load["ok"] else "fails: " + load["error"])]
    out.append("warnings while loading: %s" % (len(load["warnings"]) or "none"))
    out += ["  " + w for w in load["warnings"]]
    return "\n".join(out)


__all__ = ["inspect_bytes", "render", "ContainerError"]
