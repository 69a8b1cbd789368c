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
  word-sense-voice/ SenseVoice CTC model (7 stacked fbank frames in, four tag frames first):
                    model.int8.onnx and model.onnx, tokens.txt
  word-moonshine/   Moonshine v1: preprocess.onnx, encode/uncached_decode/cached_decode
                    .int8.onnx, tokens.txt
  word-whisper-small/, word-whisper-turbo/
                    Whisper encoder/decoder with the self-attention cache and the metadata
                    sherpa-onnx reads (80 and 128 mel bins): <name>-encoder/-decoder as
                    .onnx and .int8.onnx, <name>-tokens.txt (base64 tokens)
  word-qwen3-asr/   Qwen3-ASR: conv_frontend.onnx, encoder/decoder .int8.onnx (the decoder with
                    its key/value cache), tokenizer/ with vocab.json, merges.txt and
                    tokenizer_config.json

A second mode builds language models that ONNX Runtime GenAI really loads, from the GenAI
project's tiny random GPT-2 (tests/support/fixtures/genai/tiny-random-gpt2-fp32). Its embedding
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
import base64
import json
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


def voiced_nodes(energy, out, threshold, gain, smooth=SMOOTH):
    """energy [N,1,T] -> out [N,1,T]: smoothed energy minus threshold, scaled."""
    return [
        helper.make_node("AveragePool", [energy], [out + "_s"], kernel_shape=[smooth], strides=[1],
                         pads=[smooth // 2, smooth // 2], count_include_pad=0),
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


def make_sense_voice(folder, word):
    # Input: 80 fbank bins stacked 7 frames at a time (560 values per 60 ms), already shifted by
    # neg_mean and scaled by inv_stddev. Output: CTC logits with four leading frames for the
    # language, emotion, event and text-norm tags the recognizer strips, then one frame per
    # input frame over (blank, the four tags' neighbours, the word).
    tags = ["<|en|>", "<|NEUTRAL|>", "<|Speech|>", "<|woitn|>"]
    vocab = ["<unk>", "<s>", "</s>"] + tags + ["\u2581%s" % word]
    v = len(vocab)
    prefix = np.full((1, 4, v), -50.0, dtype=np.float32)
    for i in range(4):
        prefix[0, i, 3 + i] = 0.0
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["e2"], axes=[2], keepdims=0),          # [N, T]
        const("axes1", [1], np.int64),
        helper.make_node("Unsqueeze", ["e2", "axes1"], ["e"]),                     # [N, 1, T]
    ]
    nodes += voiced_nodes("e", "word_ncT", threshold=-6.0, gain=4.0, smooth=5)
    nodes += [
        # The length, language and text-norm inputs only take part so that the graph keeps them.
        helper.make_node("Cast", ["x_length"], ["lf"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["language"], ["langf"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["text_norm"], ["tnf"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["lf", "langf"], ["s1"]),
        helper.make_node("Add", ["s1", "tnf"], ["s2"]),
        const("zero", 0.0),
        helper.make_node("Mul", ["s2", "zero"], ["nz"]),                               # [N]
        const("axes12", [1, 2], np.int64),
        helper.make_node("Unsqueeze", ["nz", "axes12"], ["nz3"]),                   # [N, 1, 1]
        helper.make_node("Transpose", ["word_ncT"], ["word_t"], perm=[0, 2, 1]),      # [N, T, 1]
        helper.make_node("Add", ["word_t", "nz3"], ["word"]),
        helper.make_node("Mul", ["word", "zero"], ["blank"]),
        const("others_bias", [-50.0] * (v - 2)),
        helper.make_node("Add", ["blank", "others_bias"], ["others"]),               # [N, T, v-2]
        helper.make_node("Concat", ["blank", "others", "word"], ["frames"], axis=2),  # [N, T, v]
        helper.make_node("Constant", [], ["prefix"], value=numpy_helper.from_array(prefix, "prefix")),
        helper.make_node("Add", ["prefix", "nz3"], ["prefix_n"]),                   # [N, 4, v]
        helper.make_node("Concat", ["prefix_n", "frames"], ["both"], axis=1),
        helper.make_node("LogSoftmax", ["both"], ["logits"], axis=-1),
    ]
    graph = helper.make_graph(nodes, "sense_voice",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", 560]),
                               helper.make_tensor_value_info("x_length", TensorProto.INT32, ["N"]),
                               helper.make_tensor_value_info("language", TensorProto.INT32, ["N"]),
                               helper.make_tensor_value_info("text_norm", TensorProto.INT32, ["N"])],
                              [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", "T4", v])])
    # Samples stay at 16-bit scale (normalize_samples 0), so the log-mel values sit 2 ln 32768
    # above those of the other models; neg_mean takes that back off.
    shift = -2.0 * np.log(32768.0)
    meta = {"model_type": "sense_voice_ctc", "vocab_size": v, "blank_id": 0, "lfr_window_size": 7,
            "lfr_window_shift": 6, "normalize_samples": 0, "with_itn": 14, "without_itn": 15,
            "lang_auto": 0, "lang_zh": 3, "lang_en": 4, "lang_yue": 7, "lang_ja": 11, "lang_ko": 12,
            "neg_mean": ",".join(["%.4f" % shift] * 560), "inv_stddev": ",".join(["1"] * 560),
            "comment": "generated for tests"}
    os.makedirs(folder, exist_ok=True)
    # The export carries a float and an int8 model; the catalog row downloads only the second.
    save(graph, os.path.join(folder, "model.int8.onnx"), meta)
    save(graph, os.path.join(folder, "model.onnx"), meta)
    write_text(os.path.join(folder, "tokens.txt"), "".join("%s %d\n" % (t, i) for i, t in enumerate(vocab)))


def make_moonshine(folder, word):
    # Preprocessor: raw samples [1, S] -> log power per 384 samples [1, T, 1] (the paper's frame).
    # Encoder: high only at the onset of a loud stretch. Decoders: the word while fewer words
    # have been written than there are onsets, then the end token. The two layers of key/value
    # cache are carried through, as the real decoders do, to show the cache plumbing works.
    pre_nodes = [
        const("axes1", [1], np.int64),
        helper.make_node("Unsqueeze", ["audio", "axes1"], ["a3"]),                   # [1, 1, S]
        helper.make_node("Mul", ["a3", "a3"], ["sq"]),
        helper.make_node("AveragePool", ["sq"], ["power"], kernel_shape=[384], strides=[384]),
        const("eps", 1e-10),
        helper.make_node("Add", ["power", "eps"], ["pe"]),
        helper.make_node("Log", ["pe"], ["lp"]),
        helper.make_node("Transpose", ["lp"], ["features"], perm=[0, 2, 1]),         # [1, T, 1]
    ]
    pre = helper.make_graph(pre_nodes, "preprocess",
                            [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, "S"])],
                            [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, "T", 1])])
    enc_nodes = [
        helper.make_node("Transpose", ["features"], ["e"], perm=[0, 2, 1]),           # [1, 1, T]
    ]
    enc_nodes += voiced_nodes("e", "v_lin", threshold=-9.0, gain=3.0)
    enc_nodes += [
        helper.make_node("Sigmoid", ["v_lin"], ["v"]),
        const("pads", [0, 0, 1, 0, 0, 0], np.int64),
        helper.make_node("Pad", ["v", "pads"], ["vp"]),
        const("s0", [0], np.int64), const("minus1", [-1], np.int64), const("ax2", [2], np.int64),
        helper.make_node("Slice", ["vp", "s0", "minus1", "ax2"], ["prev"]),
        const("one", 1.0),
        helper.make_node("Sub", ["one", "prev"], ["notprev"]),
        helper.make_node("Mul", ["v", "notprev"], ["onset"]),
        helper.make_node("Cast", ["features_len"], ["fl"], to=TensorProto.FLOAT),
        const("zero", 0.0),
        helper.make_node("Mul", ["fl", "zero"], ["flz"]),
        helper.make_node("Add", ["onset", "flz"], ["onset2"]),
        helper.make_node("Transpose", ["onset2"], ["encoder_out"], perm=[0, 2, 1]),  # [1, T, 1]
    ]
    enc = helper.make_graph(enc_nodes, "encode",
                            [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, "T", 1]),
                             helper.make_tensor_value_info("features_len", TensorProto.INT32, [1])],
                            [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, [1, "T", 1])])
    vocab = ["<unk>", "<s>", "</s>", "\u2581%s" % word]
    layers = 2

    def decoder(cached):
        nodes = [
            const("axes12", [1, 2], np.int64),
            helper.make_node("ReduceSum", ["encoder_out", "axes12"], ["onsets"], keepdims=0),   # [1]
            helper.make_node("Cast", ["seq_len"], ["sl"], to=TensorProto.FLOAT),
            helper.make_node("Cast", ["tokens"], ["tk"], to=TensorProto.FLOAT),
            const("zero", 0.0), const("one", 1.0), const("half", 0.5), const("gain", 20.0),
            helper.make_node("Mul", ["tk", "zero"], ["tkz"]),                             # [1, 1]
            helper.make_node("Sub", ["sl", "one"], ["written"]),
            helper.make_node("Sub", ["onsets", "written"], ["left"]),
            helper.make_node("Sub", ["left", "half"], ["ld"]),
            helper.make_node("Mul", ["ld", "gain"], ["wl"]),                               # [1]
            helper.make_node("Add", ["tkz", "wl"], ["w2"]),                               # [1, 1]
            const("axes2", [2], np.int64),
            helper.make_node("Unsqueeze", ["w2", "axes2"], ["w"]),                      # [1, 1, 1]
            helper.make_node("Mul", ["w", "zero"], ["eos"]),
            const("low", [-50.0, -50.0]),
            helper.make_node("Add", ["eos", "low"], ["unk_sos"]),                       # [1, 1, 2]
            helper.make_node("Concat", ["unk_sos", "eos", "w"], ["logits"], axis=2),   # [1, 1, 4]
        ]
        inputs = [helper.make_tensor_value_info("tokens", TensorProto.INT32, [1, "L"]),
                  helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, [1, "T", 1]),
                  helper.make_tensor_value_info("seq_len", TensorProto.INT32, [1])]
        outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1, len(vocab)])]
        for i in range(layers):
            for kind in ("k", "v"):
                name = "%s_cache_%d" % (kind, i)
                outputs.append(helper.make_tensor_value_info(name + "_out", TensorProto.FLOAT, [1, 1, "C", 1]))
                if cached:
                    # One more step appended to what the caller handed back.
                    inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 1, "C0", 1]))
                    nodes.append(helper.make_node("Unsqueeze", ["tkz", "axes2"], [name + "_new3"]))
                    nodes.append(helper.make_node("Unsqueeze", [name + "_new3", "axes2"], [name + "_new"]))
                    nodes.append(helper.make_node("Concat", [name, name + "_new"], [name + "_out"], axis=2))
                else:
                    nodes.append(helper.make_node("Unsqueeze", ["tkz", "axes2"], [name + "_3"]))
                    nodes.append(helper.make_node("Unsqueeze", [name + "_3", "axes2"], [name + "_out"]))
        return helper.make_graph(nodes, "cached_decode" if cached else "uncached_decode", inputs, outputs)

    os.makedirs(folder, exist_ok=True)
    save(pre, os.path.join(folder, "preprocess.onnx"))
    save(enc, os.path.join(folder, "encode.int8.onnx"))
    save(decoder(False), os.path.join(folder, "uncached_decode.int8.onnx"))
    save(decoder(True), os.path.join(folder, "cached_decode.int8.onnx"))
    write_text(os.path.join(folder, "tokens.txt"), "".join("%s %d\n" % (t, i) for i, t in enumerate(vocab)))


WHISPER_LANGUAGES = ["en", "zh", "de", "es", "ru", "ko", "fr", "ja"]


def make_whisper(folder, word, name, n_mels):
    # The vocabulary keeps Whisper's order on a small scale: the text tokens (stored base64 in
    # tokens.txt), then end and start of transcript, the languages, the task tokens and the
    # first timestamp.
    langs = WHISPER_LANGUAGES
    ids = {"eot": 2, "sot": 3}
    first_lang = 4
    for i, key in enumerate(["translate", "transcribe", "sot_lm", "sot_prev", "no_speech", "no_timestamps",
                             "timestamp_begin"]):
        ids[key] = first_lang + len(langs) + i
    n_vocab = ids["timestamp_begin"] + 1
    text_ctx, text_layers, text_state = 64, 1, 1
    # Encoder: log-mel [1, n_mels, T] (normalised: a frame of silence, and the zero padding
    # after the clip, is flat across the mel bins; speech is not) -> the cross-attention keys
    # and values [layers, 1, T, 1], high only at the onset of a spoken stretch.
    enc_nodes = [
        helper.make_node("ReduceMean", ["mel"], ["m"], axes=[1], keepdims=1),
        helper.make_node("Mul", ["mel", "mel"], ["sq"]),
        helper.make_node("ReduceMean", ["sq"], ["msq"], axes=[1], keepdims=1),
        helper.make_node("Mul", ["m", "m"], ["m2"]),
        helper.make_node("Sub", ["msq", "m2"], ["spread"]),                         # [1, 1, T]
    ]
    enc_nodes += voiced_nodes("spread", "v_lin", threshold=0.08, gain=400.0)
    enc_nodes += [
        helper.make_node("Sigmoid", ["v_lin"], ["v"]),
        const("pads", [0, 0, 1, 0, 0, 0], np.int64),
        helper.make_node("Pad", ["v", "pads"], ["vp"]),
        const("s0", [0], np.int64), const("minus1", [-1], np.int64), const("ax2", [2], np.int64),
        helper.make_node("Slice", ["vp", "s0", "minus1", "ax2"], ["prev"]),
        const("one", 1.0),
        helper.make_node("Sub", ["one", "prev"], ["notprev"]),
        helper.make_node("Mul", ["v", "notprev"], ["onset"]),                      # [1, 1, T]
        const("axes3", [3], np.int64),
        helper.make_node("Unsqueeze", ["onset", "axes3"], ["o4"]),                 # [1, 1, T, 1]
        helper.make_node("Identity", ["o4"], ["n_layer_cross_k"]),
        helper.make_node("Identity", ["o4"], ["n_layer_cross_v"]),
    ]
    enc = helper.make_graph(enc_nodes, "encoder",
                            [helper.make_tensor_value_info("mel", TensorProto.FLOAT, ["n_audio", n_mels, "T"])],
                            [helper.make_tensor_value_info("n_layer_cross_k", TensorProto.FLOAT,
                                                           [text_layers, "n_audio", "T", 1]),
                             helper.make_tensor_value_info("n_layer_cross_v", TensorProto.FLOAT,
                                                           [text_layers, "n_audio", "T", 1])])
    # Decoder: the self-attention cache carries how many words have been written; the word
    # comes while that is fewer than the onsets the encoder saw, then the end of transcript.
    dec_nodes = [
        helper.make_node("ReduceSum", ["n_layer_cross_k"], ["onsets"], keepdims=0),
        helper.make_node("ReduceMax", ["in_n_layer_self_k_cache"], ["before"], keepdims=0),
        const("word_id", 0, np.int64),
        helper.make_node("Equal", ["tokens", "word_id"], ["is_word"]),
        helper.make_node("Cast", ["is_word"], ["is_word_f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["is_word_f"], ["new"], keepdims=0),
        helper.make_node("Add", ["before", "new"], ["written"]),
        const("zero", 0.0), const("half", 0.5), const("gain", 20.0),
        helper.make_node("Mul", ["in_n_layer_self_k_cache", "zero"], ["kz"]),
        helper.make_node("Add", ["kz", "written"], ["out_n_layer_self_k_cache"]),
        helper.make_node("Identity", ["in_n_layer_self_v_cache"], ["out_n_layer_self_v_cache"]),
        helper.make_node("Sub", ["onsets", "written"], ["left"]),
        helper.make_node("Sub", ["left", "half"], ["ld"]),
        helper.make_node("Mul", ["ld", "gain"], ["wl"]),
        helper.make_node("ReduceSum", ["n_layer_cross_v"], ["cv"], keepdims=0),
        helper.make_node("Cast", ["offset"], ["off_f"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["cv", "off_f"], ["unused"]),
        helper.make_node("Mul", ["unused", "zero"], ["unused0"]),                   # [1]
        helper.make_node("Cast", ["tokens"], ["tok_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["tok_f", "zero"], ["tz"]),
        helper.make_node("Add", ["tz", "unused0"], ["tz2"]),
        const("axes2", [2], np.int64),
        helper.make_node("Unsqueeze", ["tz2", "axes2"], ["base"]),                  # [1, n, 1]
        helper.make_node("Add", ["base", "wl"], ["word_col"]),
        const("low1", [-50.0]),
        helper.make_node("Add", ["base", "low1"], ["blank_col"]),
        const("low_rest", [-50.0] * (n_vocab - 3)),
        helper.make_node("Add", ["base", "low_rest"], ["rest_cols"]),
        helper.make_node("Concat", ["word_col", "blank_col", "base", "rest_cols"], ["logits"], axis=2),
    ]
    cache = [text_layers, "n_audio", text_ctx, text_state]
    dec = helper.make_graph(dec_nodes, "decoder",
                            [helper.make_tensor_value_info("tokens", TensorProto.INT64, ["n_audio", "n_tokens"]),
                             helper.make_tensor_value_info("in_n_layer_self_k_cache", TensorProto.FLOAT, cache),
                             helper.make_tensor_value_info("in_n_layer_self_v_cache", TensorProto.FLOAT, cache),
                             helper.make_tensor_value_info("n_layer_cross_k", TensorProto.FLOAT,
                                                           [text_layers, "n_audio", "T", 1]),
                             helper.make_tensor_value_info("n_layer_cross_v", TensorProto.FLOAT,
                                                           [text_layers, "n_audio", "T", 1]),
                             helper.make_tensor_value_info("offset", TensorProto.INT64, [1])],
                            [helper.make_tensor_value_info("logits", TensorProto.FLOAT,
                                                           ["n_audio", "n_tokens", n_vocab]),
                             helper.make_tensor_value_info("out_n_layer_self_k_cache", TensorProto.FLOAT, cache),
                             helper.make_tensor_value_info("out_n_layer_self_v_cache", TensorProto.FLOAT, cache)])
    lang_ids = list(range(first_lang, first_lang + len(langs)))
    meta = {"model_type": "whisper-" + name, "version": "1", "maintainer": "veltrinvoice-tests",
            "n_mels": n_mels, "n_audio_ctx": 1500, "n_audio_state": 1, "n_audio_head": 1, "n_audio_layer": 1,
            "n_vocab": n_vocab, "n_text_ctx": text_ctx, "n_text_state": text_state, "n_text_head": 1,
            "n_text_layer": text_layers,
            "sot_sequence": "%d,%d,%d" % (ids["sot"], lang_ids[0], ids["transcribe"]),
            "all_language_tokens": ",".join(map(str, lang_ids)), "all_language_codes": ",".join(langs),
            "sot": ids["sot"], "sot_index": 0, "eot": ids["eot"], "blank_id": 1, "is_multilingual": 1,
            "no_speech": ids["no_speech"], "non_speech_tokens": "1", "transcribe": ids["transcribe"],
            "translate": ids["translate"], "sot_prev": ids["sot_prev"], "sot_lm": ids["sot_lm"],
            "no_timestamps": ids["no_timestamps"]}
    os.makedirs(folder, exist_ok=True)
    # The export carries float and int8 copies of both models.
    for suffix in (".onnx", ".int8.onnx"):
        save(enc, os.path.join(folder, name + "-encoder" + suffix), meta)
        save(dec, os.path.join(folder, name + "-decoder" + suffix))
    b64 = lambda text: base64.b64encode(text.encode("utf-8")).decode("ascii")
    write_text(os.path.join(folder, name + "-tokens.txt"), "%s 0\n%s 1\n" % (b64(" " + word), b64(" ")))


def byte_level_alphabet():
    """The byte-to-character table of byte-level BPE (GPT-2 / Qwen): printable bytes map to
    themselves, the rest to code points from 256 up."""
    bs = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return [chr(c) for _, c in sorted(zip(bs, cs))]


def make_qwen3_asr(folder, word):
    # Tokenizer: the 256 byte characters, merges that build the word with its leading space,
    # the words of the "language English" answer prefix, and the chat-template tokens.
    alphabet = byte_level_alphabet()
    space = alphabet[ord(" ")]
    vocab = {ch: i for i, ch in enumerate(alphabet)}
    merges = []
    piece = space
    for ch in word:
        merges.append("%s %s" % (piece, ch))
        piece += ch
        vocab.setdefault(piece, len(vocab))
    word_id = vocab[space + word]
    vocab["language"] = len(vocab)
    vocab[space + "English"] = len(vocab)
    added = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>",
              "<asr_text>"]
    added_ids = {t: len(vocab) + i for i, t in enumerate(added)}
    n_vocab = len(vocab) + len(added)
    max_total_len = 512

    # Conv frontend: normalised log-mel [1, frames, 128] -> how much the mel bins differ within
    # a frame (silence, clamped to the clip's floor, is flat) pooled over 8 frames [1, A, 1]:
    # 13 audio tokens per 100 frames, as the recognizer expects.
    conv_nodes = [
        helper.make_node("ReduceMean", ["input_features"], ["m"], axes=[2], keepdims=1),
        helper.make_node("Mul", ["input_features", "input_features"], ["sq"]),
        helper.make_node("ReduceMean", ["sq"], ["msq"], axes=[2], keepdims=1),
        helper.make_node("Mul", ["m", "m"], ["m2"]),
        helper.make_node("Sub", ["msq", "m2"], ["spread"]),                          # [1, F, 1]
        helper.make_node("Transpose", ["spread"], ["spread_t"], perm=[0, 2, 1]),
        helper.make_node("AveragePool", ["spread_t"], ["pooled"], kernel_shape=[8], strides=[8], ceil_mode=1),
        helper.make_node("Transpose", ["pooled"], ["conv_output"], perm=[0, 2, 1]),  # [1, A, 1]
    ]
    conv = helper.make_graph(conv_nodes, "conv_frontend",
                             [helper.make_tensor_value_info("input_features", TensorProto.FLOAT, [1, "F", 128])],
                             [helper.make_tensor_value_info("conv_output", TensorProto.FLOAT, [1, "A", 1])])
    # Encoder: high only at the onset of a spoken stretch, and only where the mask lets it.
    enc_nodes = [helper.make_node("Transpose", ["conv_output"], ["e"], perm=[0, 2, 1])]        # [1, 1, A]
    enc_nodes += voiced_nodes("e", "v_lin", threshold=0.08, gain=400.0, smooth=5)
    enc_nodes += [
        helper.make_node("Sigmoid", ["v_lin"], ["v"]),
        const("pads", [0, 0, 1, 0, 0, 0], np.int64),
        helper.make_node("Pad", ["v", "pads"], ["vp"]),
        const("s0", [0], np.int64), const("minus1", [-1], np.int64), const("ax2", [2], np.int64),
        helper.make_node("Slice", ["vp", "s0", "minus1", "ax2"], ["prev"]),
        const("one", 1.0),
        helper.make_node("Sub", ["one", "prev"], ["notprev"]),
        helper.make_node("Mul", ["v", "notprev"], ["onset"]),                        # [1, 1, A]
        helper.make_node("Cast", ["feature_attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        const("axes1", [1], np.int64),
        helper.make_node("Unsqueeze", ["mask_f", "axes1"], ["mask3"]),
        helper.make_node("Mul", ["onset", "mask3"], ["masked"]),
        helper.make_node("Transpose", ["masked"], ["audio_features"], perm=[0, 2, 1]),  # [1, A, 1]
    ]
    enc = helper.make_graph(enc_nodes, "encoder",
                            [helper.make_tensor_value_info("conv_output", TensorProto.FLOAT, [1, "A", 1]),
                             helper.make_tensor_value_info("feature_attention_mask", TensorProto.BOOL, [1, "A"])],
                            [helper.make_tensor_value_info("audio_features", TensorProto.FLOAT, [1, "A", 1])])
    # Decoder (the language model with its key/value cache): the recognizer writes each call's
    # key/value rows into the cache at cache_position. The value rows mark prompt positions, so
    # k = (last position + 1) - prompt length is the number of tokens generated so far. The
    # answer is "language English<asr_text>", the word once per onset, then <|im_end|>.
    dec_nodes = [
        helper.make_node("ReduceSum", ["audio_features"], ["onsets"], keepdims=0),
        helper.make_node("Shape", ["input_ids"], ["ids_shape"]),
        const("i1", [1], np.int64), const("i2", [2], np.int64),
        helper.make_node("Slice", ["ids_shape", "i1", "i2"], ["s_len"]),               # [1]
        helper.make_node("Cast", ["s_len"], ["s_f"], to=TensorProto.FLOAT),
        const("one", 1.0), const("zero", 0.0),
        helper.make_node("Greater", ["s_f", "one"], ["is_prompt"]),
        helper.make_node("Cast", ["is_prompt"], ["is_prompt_f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["past_value_0"], ["prompt_before"], keepdims=0),
        helper.make_node("Mul", ["s_f", "is_prompt_f"], ["prompt_now"]),
        helper.make_node("Add", ["prompt_before", "prompt_now"], ["prompt_len"]),
        helper.make_node("Cast", ["cache_position"], ["pos_f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceMax", ["pos_f"], ["last_pos"], keepdims=0),
        helper.make_node("Add", ["last_pos", "one"], ["seen"]),
        helper.make_node("Sub", ["seen", "prompt_len"], ["k"]),                         # [1]
        # Rows to write into the cache: [1, S, 1, 1].
        helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["ids_f", "zero"], ["zeros_1s"]),                       # [1, S]
        helper.make_node("ReduceSum", ["past_key_0"], ["pk"], keepdims=0),
        helper.make_node("Cast", ["attention_mask"], ["am_f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["am_f"], ["am"], keepdims=0),
        helper.make_node("Add", ["pk", "am"], ["unused"]),
        helper.make_node("Mul", ["unused", "zero"], ["unused0"]),
        helper.make_node("Add", ["zeros_1s", "unused0"], ["zeros_s"]),
        const("axes23", [2, 3], np.int64),
        helper.make_node("Unsqueeze", ["zeros_s", "axes23"], ["rows0"]),                # [1, S, 1, 1]
        helper.make_node("Identity", ["rows0"], ["present_key_0"]),
        helper.make_node("Add", ["rows0", "is_prompt_f"], ["present_value_0"]),
        # Scores of the tokens the answer is made of; everything else stays far below.
        const("gain", 20.0), const("c0", 0.0), const("c1", 1.0), const("c2", 2.0), const("c25", 2.5),
        helper.make_node("Sub", ["k", "c0"], ["d0"]), helper.make_node("Abs", ["d0"], ["a0"]),
        helper.make_node("Sub", ["k", "c1"], ["d1"]), helper.make_node("Abs", ["d1"], ["a1"]),
        helper.make_node("Sub", ["k", "c2"], ["d2"]), helper.make_node("Abs", ["d2"], ["a2"]),
        helper.make_node("Neg", ["a0"], ["n0"]), helper.make_node("Mul", ["n0", "gain"], ["s_language"]),
        helper.make_node("Neg", ["a1"], ["n1"]), helper.make_node("Mul", ["n1", "gain"], ["s_english"]),
        helper.make_node("Neg", ["a2"], ["n2"]), helper.make_node("Mul", ["n2", "gain"], ["s_asr"]),
        helper.make_node("Sub", ["k", "c25"], ["after_prefix"]),
        helper.make_node("Add", ["onsets", "c25"], ["end_at"]),
        helper.make_node("Sub", ["end_at", "k"], ["before_end"]),
        helper.make_node("Min", ["after_prefix", "before_end"], ["w"]),
        helper.make_node("Mul", ["w", "gain"], ["s_word"]),
        helper.make_node("Neg", ["before_end"], ["past_end"]),
        helper.make_node("Mul", ["past_end", "gain"], ["s_eos"]),
    ]
    scored = {vocab["language"]: "s_language", vocab[space + "English"]: "s_english",
              added_ids["<asr_text>"]: "s_asr", word_id: "s_word", added_ids["<|im_end|>"]: "s_eos"}
    dec_nodes += [const("axes2", [2], np.int64),
                  helper.make_node("Unsqueeze", ["zeros_s", "axes2"], ["base"])]           # [1, S, 1]
    columns = []
    run_start = 0

    def low_run(start, end):
        name = "low_%d" % start
        dec_nodes.append(const(name + "_c", [-50.0] * (end - start)))
        dec_nodes.append(helper.make_node("Add", ["base", name + "_c"], [name]))
        columns.append(name)

    for tid in sorted(scored):
        if tid > run_start:
            low_run(run_start, tid)
        name = "col_%d" % tid
        dec_nodes.append(helper.make_node("Add", ["base", scored[tid]], [name]))
        columns.append(name)
        run_start = tid + 1
    if run_start < n_vocab:
        low_run(run_start, n_vocab)
    dec_nodes.append(helper.make_node("Concat", columns, ["logits"], axis=2))          # [1, S, V]
    kv_shape = ["B", max_total_len, 1, 1]
    dec = helper.make_graph(dec_nodes, "decoder",
                            [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "S"]),
                             helper.make_tensor_value_info("audio_features", TensorProto.FLOAT, [1, "A", 1]),
                             helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "S"]),
                             helper.make_tensor_value_info("cache_position", TensorProto.INT64, ["S"]),
                             helper.make_tensor_value_info("past_key_0", TensorProto.FLOAT, kv_shape),
                             helper.make_tensor_value_info("past_value_0", TensorProto.FLOAT, kv_shape)],
                            [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "S", n_vocab]),
                             helper.make_tensor_value_info("present_key_0", TensorProto.FLOAT, [1, "S", 1, 1]),
                             helper.make_tensor_value_info("present_value_0", TensorProto.FLOAT, [1, "S", 1, 1])])
    os.makedirs(os.path.join(folder, "tokenizer"), exist_ok=True)
    save(conv, os.path.join(folder, "conv_frontend.onnx"))
    save(enc, os.path.join(folder, "encoder.int8.onnx"))
    save(dec, os.path.join(folder, "decoder.int8.onnx"))
    write_text(os.path.join(folder, "tokenizer", "vocab.json"), json.dumps(vocab, ensure_ascii=False))
    write_text(os.path.join(folder, "tokenizer", "merges.txt"), "#version: 0.2\n" + "\n".join(merges) + "\n")
    config = {"added_tokens_decoder": {str(i): {"content": t, "special": True} for t, i in added_ids.items()},
              "eos_token": "<|im_end|>", "pad_token": "<|endoftext|>"}
    write_text(os.path.join(folder, "tokenizer", "tokenizer_config.json"), json.dumps(config, indent=2))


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
    make_nemo_tdt(os.path.join(args.out_dir, "word-nemo-tdt"), args.word)
    make_streaming(os.path.join(args.out_dir, "word-streaming"), args.word)
    make_broken_streaming(os.path.join(args.out_dir, "broken"), args.word)
    make_sense_voice(os.path.join(args.out_dir, "word-sense-voice"), args.word)
    make_moonshine(os.path.join(args.out_dir, "word-moonshine"), args.word)
    make_whisper(os.path.join(args.out_dir, "word-whisper-small"), args.word, "small", 80)
    make_whisper(os.path.join(args.out_dir, "word-whisper-turbo"), args.word, "turbo", 128)
    make_qwen3_asr(os.path.join(args.out_dir, "word-qwen3-asr"), args.word)


if __name__ == "__main__":
    main()
