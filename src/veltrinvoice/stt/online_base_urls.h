#pragma once
// The online speech providers' public base addresses. The whole-clip engine, the live session
// and the `stt_online` settings defaults all use these, so an empty base URL and a fresh
// settings block always name the same server.

namespace vv::stt {

inline constexpr char OPENAI_DEFAULT_BASE_URL[] = "https://api.openai.com/v1";
inline constexpr char GROQ_DEFAULT_BASE_URL[] = "https://api.groq.com/openai/v1";
inline constexpr char DEEPGRAM_DEFAULT_BASE_URL[] = "https://api.deepgram.com/v1";

}  // namespace vv::stt
