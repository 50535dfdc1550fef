"""Quorvel demo: how a parameter dictionary is read."""
import _quorvel as qv

params = {"objective": "regression", "n_estimators": "200", "lr": "0.1", "tier": "2"}
cfg = qv.Config.from_dict(params)
print("parameters:", params)
for name in ("objective", "num_iterations", "learning_rate", "tier", "num_tokens", "num_heads",
             "attention_mode", "d_attn", "attn_mask", "token_num_leaves", "gate_num_leaves"):
    print(f"  {name:18s} = {getattr(cfg, name)!r}")
