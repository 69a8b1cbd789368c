#!/usr/bin/env python3
"""Builds the small speech models the tests decode with, in the file layout of the model
hub's sherpa-onnx exports.

The models recognise loudness, not language: every stretch of sound separated by a pause
decodes to one whole word (default "hello"), and silence decodes to nothing. That is enough to
drive the real decoding path end to end and to see real words flow through the rest of the
system.

  word-ctc/         CTC model in the Omnilingual form (raw samples in, log-probs out)
                    model.int8.onnx, tokens.txt
  word-transducer/  transducer in the icefall form (fbank in) with a sub-word vocabulary for
                    hotwords: encoder/decoder/joiner .int8.onnx, tokens.txt, bpe.vocab

A second mode builds language models that ONNX Runtime GenAI really loads, from the GenAI
project's tiny random GPT-2 (../shared/test-models/genai/tiny-random-gpt2-fp32). Its embedding
table has 1000 rows while its tokenizer is the full GPT-2 one, so any real prompt holds ids the
model rejects; the table is widened to the tokenizer's 50,257 rows (the new rows random, seeded)
and the three folders differ only in how the tokenizer turns messages into a prompt:

  chatml/           a ChatML chat template
  no-system/        a template that raises on a system message (models without that role)
  plain/            no template at all (the runtime reports an empty template)

The weights are shared: no-system/ and plain/ link to chatml/past.onnx.

Usage: make_test_models.py OUT_DIR [--word WORD]
       make_test_models.py OUT_DIR --genai-from SOURCE_MODEL_DIR
Needs python3-onnx and python3-numpy (Debian).
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 8  # what the bundled ONNX Runtime reads without complaint
FRAME = 320     # 20 ms at 16 kHz
SMOOTH = 15     # frames averaged so that short closures inside a word don't split it


def const(name, value, dtype=np.float32):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.array(value, dtype=dtype), name))


def save(graph, path, metadata=None):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="veltrinvoice-tests")
    model.ir_version = IR_VERSION
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, str(value)
    onnx.checker.check_model(model)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def write_text(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def voiced_nodes(energy, out, threshold, gain):
    """energy [N,1,T] -> out [N,1,T]: smoothed energy minus threshold, scaled."""
    return [
        helper.make_node("AveragePool", [energy], [out + "_s"], kernel_shape=[SMOOTH], strides=[1],
                         pads=[SMOOTH // 2, SMOOTH // 2], count_include_pad=0),
        const(out + "_thr", threshold),
        const(out + "_gain", gain),
        helper.make_node("Sub", [out + "_s", out + "_thr"], [out + "_d"]),
        helper.make_node("Mul", [out + "_d", out + "_gain"], [out]),
    ]


def make_ctc(folder, word):
    # Input: normalised raw samples [1, S]. Output: log-probs [1, T, 2] over (blank, word), one
    # frame per 20 ms; a frame is the word where the smoothed power is well above the clip's
    # average (samples arrive normalised to unit variance), else blank.
    nodes = [
        const("axes1", [1], np.int64),
        helper.make_node("Unsqueeze", ["x", "axes1"], ["x3"]),
        helper.make_node("Mul", ["x3", "x3"], ["sq"]),
        helper.make_node("AveragePool", ["sq"], ["power"], kernel_shape=[FRAME], strides=[FRAME]),
    ]
    nodes += voiced_nodes("power", "word", threshold=0.1, gain=50.0)
    nodes += [
        const("zero", 0.0),
        helper.make_node("Mul", ["word", "zero"], ["blank"]),
        helper.make_node("Concat", ["blank", "word"], ["both"], axis=1),
        helper.make_node("Transpose", ["both"], ["tr"], perm=[0, 2, 1]),
        helper.make_node("LogSoftmax", ["tr"], ["logits"], axis=-1),
    ]
    graph = helper.make_graph(nodes, "word_ctc",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "S"])],
                              [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "T", 2])])
    os.makedirs(folder, exist_ok=True)
    save(graph, os.path.join(folder, "model.int8.onnx"))
    write_text(os.path.join(folder, "tokens.txt"), "<blk> 0\n\u2581%s 1\n" % word)


def make_transducer(folder, word):
    # Encoder: fbank [N, T, 80] -> one value per frame that is high only at the onset of a
    # voiced stretch, so the joiner emits the word once per stretch. Decoder: constant.
    enc_nodes = [
        helper.make_node("ReduceMean", ["x"], ["e2"], axes=[2], keepdims=0),   # [N, T]
        const("axes1", [1], np.int64),
        helper.make_node("Unsqueeze", ["e2", "axes1"], ["e"]),                # [N, 1, T]
    ]
    enc_nodes += voiced_nodes("e", "v_lin", threshold=-6.0, gain=4.0)
    enc_nodes += [
        helper.make_node("Sigmoid", ["v_lin"], ["v"]),
        const("pads", [0, 0, 1, 0, 0, 0], np.int64),
        helper.make_node("Pad", ["v", "pads"], ["vp"]),
        const("s0", [0], np.int64), const("minus1", [-1], np.int64), const("ax2", [2], np.int64),
        helper.make_node("Slice", ["vp", "s0", "minus1", "ax2"], ["prev"]),
        const("one", 1.0),
        helper.make_node("Sub", ["one", "prev"], ["notprev"]),
        helper.make_node("Mul", ["v", "notprev"], ["onset"]),
        helper.make_node("Transpose", ["onset"], ["encoder_out"], perm=[0, 2, 1]),  # [N, T, 1]
        helper.make_node("Identity", ["x_lens"], ["encoder_out_lens"]),
    ]
    enc = helper.make_graph(enc_nodes, "encoder",
                            [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", 80]),
                             helper.make_tensor_value_info("x_lens", TensorProto.INT64, ["N"])],
                            [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", "T", 1]),
                             helper.make_tensor_value_info("encoder_out_lens", TensorProto.INT64, ["N"])])
    dec_nodes = [
        helper.make_node("Cast", ["y"], ["yf"], to=TensorProto.FLOAT),
        const("axis1", [1], np.int64),
        helper.make_node("ReduceSum", ["yf", "axis1"], ["ysum"], keepdims=1),
        const("zero", 0.0),
        helper.make_node("Mul", ["ysum", "zero"], ["decoder_out"]),              # [N, 1]
    ]
    dec = helper.make_graph(dec_nodes, "decoder",
                            [helper.make_tensor_value_info("y", TensorProto.INT64, ["N", 2])],
                            [helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", 1])])
    join_nodes = [
        helper.make_node("Add", ["encoder_out", "decoder_out"], ["o"]),          # [N, 1]
        const("half", 0.5), const("gain", 40.0), const("zero", 0.0),
        helper.make_node("Sub", ["o", "half"], ["od"]),
        helper.make_node("Mul", ["od", "gain"], ["w"]),
        helper.make_node("Mul", ["o", "zero"], ["b"]),
        helper.make_node("Concat", ["b", "w"], ["logit"], axis=1),               # [N, 2]
    ]
    join = helper.make_graph(join_nodes, "joiner",
                             [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", 1]),
                              helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", 1])],
                             [helper.make_tensor_value_info("logit", TensorProto.FLOAT, ["N", 2])])
    os.makedirs(folder, exist_ok=True)
    save(enc, os.path.join(folder, "encoder.int8.onnx"), {"model_type": "zipformer2", "version": 1})
    save(dec, os.path.join(folder, "decoder.int8.onnx"), {"vocab_size": 2, "context_size": 2})
    save(join, os.path.join(folder, "joiner.int8.onnx"))
    write_text(os.path.join(folder, "tokens.txt"), "<blk> 0\n\u2581%s 1\n" % word)
    write_text(os.path.join(folder, "bpe.vocab"), "<blk>\t0\n\u2581%s\t-1\n" % word)


GPT2_VOCAB = 50257
CHATML_TEMPLATE = (
    "{% for message in messages %}{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
    "{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}")
NO_SYSTEM_TEMPLATE = (
    "{% for message in messages %}{% if message['role'] == 'system' %}"
    "{{ raise_exception('System role not supported') }}{% endif %}"
    "{{ '<start_of_turn>' + message['role'] + '\\n' + message['content'] + '<end_of_turn>\\n' }}"
    "{% endfor %}{% if add_generation_prompt %}{{ '<start_of_turn>model\\n' }}{% endif %}")


def make_genai(out_dir, source):
    import json
    import shutil

    model = onnx.load(os.path.join(source, "past.onnx"))
    for init in model.graph.initializer:
        if init.name == "transformer.wte.weight":
            table = numpy_helper.to_array(init)
            rng = np.random.default_rng(1234)
            extra = rng.normal(0.0, float(table.std()) or 0.02, (GPT2_VOCAB - table.shape[0], table.shape[1]))
            wide = np.concatenate([table, extra.astype(table.dtype)])
            init.CopyFrom(numpy_helper.from_array(wide, init.name))
            break
    else:
        sys.exit("the source model has no transformer.wte.weight")
    with open(os.path.join(source, "tokenizer_config.json"), encoding="utf-8") as f:
        tok_config = json.load(f)
    chatml = os.path.join(out_dir, "chatml")
    os.makedirs(chatml, exist_ok=True)
    tmp = os.path.join(chatml, "past.onnx.tmp")
    onnx.save(model, tmp)
    os.replace(tmp, os.path.join(chatml, "past.onnx"))
    templates = {"chatml": CHATML_TEMPLATE, "no-system": NO_SYSTEM_TEMPLATE, "plain": None}
    for name, template in templates.items():
        folder = os.path.join(out_dir, name)
        os.makedirs(folder, exist_ok=True)
        for other in ("genai_config.json", "tokenizer.json", "vocab.json"):
            shutil.copyfile(os.path.join(source, other), os.path.join(folder, other))
        if name != "chatml":
            os.symlink(os.path.join("..", "chatml", "past.onnx"), os.path.join(folder, "past.onnx"))
        config = dict(tok_config)
        if template is not None:
            config["chat_template"] = template
        write_text(os.path.join(folder, "tokenizer_config.json"), json.dumps(config, indent=2))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--word", default="hello")
    parser.add_argument("--genai-from", help="build the language models from this GenAI model folder")
    args = parser.parse_args()
    if args.genai_from:
        make_genai(args.out_dir, args.genai_from)
        return
    if not args.word.isalpha() or not args.word.islower():
        sys.exit("the word must be lower-case letters only")
    make_ctc(os.path.join(args.out_dir, "word-ctc"), args.word)
    make_transducer(os.path.join(args.out_dir, "word-transducer"), args.word)


if __name__ == "__main__":
    main()
