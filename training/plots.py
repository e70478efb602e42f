"""The model card's two plots: training losses over steps (train_log.jsonl) and accuracy by
kind of request on each set (the --json output of evaluate.py --sets).

    python3 training/plots.py models/demo figures.json
"""
import json
import os
import sys


def losses_plot(log_path, out_path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    rows = [json.loads(line) for line in open(log_path, encoding="utf-8") if line.strip()]
    fig, ax = plt.subplots(figsize=(7, 4))
    for phase, style in (("float", "-"), ("quant", "--")):
        pts = [r for r in rows if r["phase"] == phase]
        if pts:
            ax.plot([r["step"] for r in pts], [r["gen"] for r in pts], style, color="C0", label="generation (%s)" % phase)
            ax.plot([r["step"] for r in pts], [r["con"] for r in pts], style, color="C1", label="contrastive (%s)" % phase)
    ax.set_yscale("log")
    ax.set_xlabel("step")
    ax.set_ylabel("loss (moving average)")
    ax.legend()
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(out_path, dpi=100)


def accuracy_plot(figures, out_path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    sets = [s for s in ("unseen", "catalogue", "no_call", "open") if s in figures]
    fig, axes = plt.subplots(len(sets), 1, figsize=(8, 2.6 * len(sets)), squeeze=False)
    for ax, name in zip(axes[:, 0], sets):
        kinds = figures[name]["by_kind"]
        ax.bar(range(len(kinds)), list(kinds.values()), color="C2")
        ax.set_xticks(range(len(kinds)))
        ax.set_xticklabels(["%s (%d)" % (k, figures[name]["n_by_kind"][k]) for k in kinds], rotation=35, ha="right",
                           fontsize=7)
        ax.set_ylim(0, 1)
        ax.set_title("%s: exact call %.3f" % (name, figures[name]["exact"]), fontsize=9)
        ax.grid(axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(out_path, dpi=100)


def main():
    model_dir, figures_path = sys.argv[1], sys.argv[2]
    with open(figures_path, encoding="utf-8") as f:
        figures = json.load(f)["figures"]
    losses_plot(os.path.join(model_dir, "train_log.jsonl"), os.path.join(model_dir, "losses.png"))
    accuracy_plot(figures, os.path.join(model_dir, "accuracy_by_kind.png"))


if __name__ == "__main__":
    main()
