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
  word-nemo-tdt/    NeMo token-and-duration transducer in the Parakeet export's layout (128
                    per-feature normalised mel bins in): encoder/decoder/joiner .int8.onnx,
                    tokens.txt with the blank last
  word-streaming/   online transducer in sherpa-onnx's streaming "lstm" form with an
                    all-capitals vocabulary, like the English streaming models:
                    encoder/decoder/joiner .int8.onnx, tokens.txt
  broken/           copies of word-streaming/ whose encoder would make sherpa-onnx end the
                    process: streaming-no-type/ (no model_type) and streaming-no-T/ (no T)

Usage: make_test_models.py OUT_DIR [--word WORD]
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


def transducer_decoder_joiner():
    """Decoder: constant. Joiner: the word where the encoder's value is above 0.5, else blank."""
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
    return dec, join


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
    dec, join = transducer_decoder_joiner()
    os.makedirs(folder, exist_ok=True)
    save(enc, os.path.join(folder, "encoder.int8.onnx"), {"model_type": "zipformer2", "version": 1})
    save(dec, os.path.join(folder, "decoder.int8.onnx"), {"vocab_size": 2, "context_size": 2})
    save(join, os.path.join(folder, "joiner.int8.onnx"))
    write_text(os.path.join(folder, "tokens.txt"), "<blk> 0\n\u2581%s 1\n" % word)
    write_text(os.path.join(folder, "bpe.vocab"), "<blk>\t0\n\u2581%s\t-1\n" % word)


def make_nemo_tdt(folder, word):
    # Features arrive normalised per mel bin over the clip (mean 0, deviation 1), so a frame's
    # average is above zero where the clip is loud and exactly zero throughout silence.
    # Encoder: [N, 128, T] -> [N, 1, T], high only at the onset of a loud stretch.
    enc_nodes = [helper.make_node("ReduceMean", ["x"], ["e"], axes=[1], keepdims=1)]  # [N, 1, T]
    enc_nodes += voiced_nodes("e", "v_lin", threshold=0.25, gain=12.0)
    enc_nodes += [
        helper.make_node("Sigmoid", ["v_lin"], ["v"]),
        const("pads", [0, 0, 1, 0, 0, 0], np.int64),
        helper.make_node("Pad", ["v", "pads"], ["vp"]),
        const("s0", [0], np.int64), const("minus1", [-1], np.int64), const("ax2", [2], np.int64),
        helper.make_node("Slice", ["vp", "s0", "minus1", "ax2"], ["prev"]),
        const("one", 1.0),
        helper.make_node("Sub", ["one", "prev"], ["notprev"]),
        helper.make_node("Mul", ["v", "notprev"], ["outputs"]),                   # [N, 1, T]
        helper.make_node("Identity", ["length"], ["encoded_lengths"]),
    ]
    enc = helper.make_graph(enc_nodes, "encoder",
                            [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["N", 128, "T"]),
                             helper.make_tensor_value_info("length", TensorProto.INT64, ["N"])],
                            [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", 1, "T"]),
                             helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["N"])])
    enc.node[0].input[0] = "audio_signal"
    # Prediction network: one layer of width one whose output is always zero; the states pass
    # through unchanged.
    dec_nodes = [
        helper.make_node("Cast", ["targets"], ["tf"], to=TensorProto.FLOAT),          # [N, 1]
        const("zero", 0.0),
        helper.make_node("Mul", ["tf", "zero"], ["tz"]),
        const("axes2", [2], np.int64),
        helper.make_node("Unsqueeze", ["tz", "axes2"], ["decoder_output"]),           # [N, 1, 1]
        helper.make_node("Identity", ["target_length"], ["target_length_out"]),
        helper.make_node("Identity", ["states.1"], ["states"]),
        helper.make_node("Identity", ["onnx::Slice_3"], ["162"]),
    ]
    dec = helper.make_graph(dec_nodes, "decoder",
                            [helper.make_tensor_value_info("targets", TensorProto.INT32, ["N", 1]),
                             helper.make_tensor_value_info("target_length", TensorProto.INT32, ["N"]),
                             helper.make_tensor_value_info("states.1", TensorProto.FLOAT, [1, "N", 1]),
                             helper.make_tensor_value_info("onnx::Slice_3", TensorProto.FLOAT, [1, "N", 1])],
                            [helper.make_tensor_value_info("decoder_output", TensorProto.FLOAT, ["N", 1, 1]),
                             helper.make_tensor_value_info("target_length_out", TensorProto.INT32, ["N"]),
                             helper.make_tensor_value_info("states", TensorProto.FLOAT, [1, "N", 1]),
                             helper.make_tensor_value_info("162", TensorProto.FLOAT, [1, "N", 1])])
    # Joiner: token logits (the word, then the blank) and five duration logits that always
    # advance by one frame.
    join_nodes = [
        helper.make_node("Add", ["encoder_outputs", "decoder_outputs"], ["o"]),      # [N, 1, 1]
        const("axes3", [3], np.int64),
        helper.make_node("Unsqueeze", ["o", "axes3"], ["o4"]),                      # [N, 1, 1, 1]
        const("half", 0.5), const("gain", 40.0), const("zero", 0.0),
        const("durations", [0.0, 1.0, 0.0, 0.0, 0.0]),
        helper.make_node("Sub", ["o4", "half"], ["od"]),
        helper.make_node("Mul", ["od", "gain"], ["w"]),
        helper.make_node("Mul", ["o4", "zero"], ["b"]),
        helper.make_node("Add", ["b", "durations"], ["d"]),                         # [N, 1, 1, 5]
        helper.make_node("Concat", ["w", "b", "d"], ["outputs"], axis=3),          # [N, 1, 1, 7]
    ]
    join = helper.make_graph(join_nodes, "joiner",
                             [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["N", 1, 1]),
                              helper.make_tensor_value_info("decoder_outputs", TensorProto.FLOAT, ["N", 1, 1])],
                             [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", 1, 1, 7])])
    os.makedirs(folder, exist_ok=True)
    save(enc, os.path.join(folder, "encoder.int8.onnx"),
         {"vocab_size": 1, "normalize_type": "per_feature", "subsampling_factor": 1, "pred_rnn_layers": 1,
          "pred_hidden": 1, "feat_dim": 128, "model_type": "EncDecRNNTBPEModel",
          "url": "https://huggingface.co/nvidia/parakeet-tdt-0.6b-v3", "comment": "generated for tests"})
    save(dec, os.path.join(folder, "decoder.int8.onnx"))
    save(join, os.path.join(folder, "joiner.int8.onnx"))
    write_text(os.path.join(folder, "tokens.txt"), "\u2581%s 0\n<blk> 1\n" % word)
STREAM_T = 32      # fbank frames per encoder chunk (320 ms)
STREAM_SUB = 4     # encoder frames are 4 fbank frames, as sherpa-onnx's endpoint rules assume
STREAM_HANG = 4    # encoder frames a voiced stretch is held over short closures inside a word


def streaming_encoder_metadata():
    return {"model_type": "lstm", "num_encoder_layers": 1, "T": STREAM_T, "decode_chunk_len": STREAM_T,
            "rnn_hidden_size": STREAM_HANG, "d_model": 1}


def make_streaming(folder, word, metadata=None):
    # Encoder, one chunk of 32 fbank frames per call: x [N, 32, 80], h [1, N, 1], c [1, N, K]
    # -> encoder_out [N, 8, 1], next_h, next_c. Each group of 4 frames is voiced when its mean
    # log-mel is above about -6. The last K voiced values ride in `c`, so a stretch stays
    # voiced K frames after its last loud one (max over K + 1), and the previous held value
    # rides in `h`. The word is emitted where a held stretch ends (prev * (1 - held)), so the
    # trailing blanks of the endpoint rules count from the end of speech.
    k = STREAM_HANG
    n_out = STREAM_T // STREAM_SUB
    enc_nodes = [
        helper.make_node("ReduceMean", ["x"], ["e"], axes=[2], keepdims=0),        # [N, T]
        const("shape4", [0, n_out, STREAM_SUB], np.int64),
        helper.make_node("Reshape", ["e", "shape4"], ["e_grouped"]),             # [N, T/4, 4]
        helper.make_node("ReduceMean", ["e_grouped"], ["e4"], axes=[2], keepdims=0),  # [N, T/4]
        const("thr", -6.0), const("gain", 4.0), const("one", 1.0),
        helper.make_node("Sub", ["e4", "thr"], ["e4d"]),
        helper.make_node("Mul", ["e4d", "gain"], ["e4g"]),
        helper.make_node("Sigmoid", ["e4g"], ["v"]),                              # [N, T/4]
        const("ax0", [0], np.int64), const("ax1", [1], np.int64), const("ax2", [2], np.int64),
        helper.make_node("Squeeze", ["c", "ax0"], ["c_prev"]),                    # [N, K]
        helper.make_node("Squeeze", ["h", "ax0"], ["h_prev"]),                    # [N, 1]
        helper.make_node("Concat", ["c_prev", "v"], ["hist"], axis=1),            # [N, K + T/4]
        helper.make_node("Unsqueeze", ["hist", "ax1"], ["hist3"]),
        helper.make_node("MaxPool", ["hist3"], ["held3"], kernel_shape=[k + 1], strides=[1]),
        helper.make_node("Squeeze", ["held3", "ax1"], ["held"]),                  # [N, T/4]
        const("i0", [0], np.int64), const("i_last", [n_out - 1], np.int64), const("i_end", [n_out], np.int64),
        const("i_big", [n_out + k], np.int64),
        helper.make_node("Slice", ["held", "i0", "i_last", "ax1"], ["held_head"]),
        helper.make_node("Concat", ["h_prev", "held_head"], ["prev"], axis=1),    # [N, T/4]
        helper.make_node("Sub", ["one", "held"], ["not_held"]),
        helper.make_node("Mul", ["prev", "not_held"], ["emit"]),
        helper.make_node("Unsqueeze", ["emit", "ax2"], ["encoder_out"]),          # [N, T/4, 1]
        helper.make_node("Slice", ["held", "i_last", "i_end", "ax1"], ["h_last"]),
        helper.make_node("Unsqueeze", ["h_last", "ax0"], ["next_h"]),             # [1, N, 1]
        helper.make_node("Slice", ["hist", "i_end", "i_big", "ax1"], ["c_last"]),
        helper.make_node("Unsqueeze", ["c_last", "ax0"], ["next_c"]),             # [1, N, K]
    ]
    enc = helper.make_graph(enc_nodes, "encoder",
                            [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", STREAM_T, 80]),
                             helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, "N", 1]),
                             helper.make_tensor_value_info("c", TensorProto.FLOAT, [1, "N", k])],
                            [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", n_out, 1]),
                             helper.make_tensor_value_info("next_h", TensorProto.FLOAT, [1, "N", 1]),
                             helper.make_tensor_value_info("next_c", TensorProto.FLOAT, [1, "N", k])])
    os.makedirs(folder, exist_ok=True)
    save(enc, os.path.join(folder, "encoder.int8.onnx"),
         streaming_encoder_metadata() if metadata is None else metadata)
    dec, join = transducer_decoder_joiner()
    save(dec, os.path.join(folder, "decoder.int8.onnx"), {"vocab_size": 2, "context_size": 2})
    save(join, os.path.join(folder, "joiner.int8.onnx"))
    write_text(os.path.join(folder, "tokens.txt"), "<blk> 0\n\u2581%s 1\n" % word.upper())


def make_broken_streaming(folder, word):
    no_type = streaming_encoder_metadata()
    del no_type["model_type"]
    make_streaming(os.path.join(folder, "streaming-no-type"), word, no_type)
    no_t = streaming_encoder_metadata()
    del no_t["T"]
    make_streaming(os.path.join(folder, "streaming-no-T"), word, no_t)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--word", default="hello")
    args = parser.parse_args()
    if not args.word.isalpha() or not args.word.islower():
        sys.exit("the word must be lower-case letters only")
    make_ctc(os.path.join(args.out_dir, "word-ctc"), args.word)
    make_transducer(os.path.join(args.out_dir, "word-transducer"), args.word)
    make_nemo_tdt(os.path.join(args.out_dir, "word-nemo-tdt"), args.word)
    make_streaming(os.path.join(args.out_dir, "word-streaming"), args.word)
    make_broken_streaming(os.path.join(args.out_dir, "broken"), args.word)


if __name__ == "__main__":
    main()
