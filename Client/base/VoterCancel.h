// The voter said no: a chooser or PIN dialog was cancelled. The failure that follows (no signer,
// a signature that could not be made) is then the voter's answer, and the log says so as a note
// instead of as an error with the crypto library's lines. The page's reply stays as it is.
// Per thread: each worker asks about its own ballot.
#pragma once

namespace kovrax {

namespace detail {
inline thread_local bool voterCancelled = false;
}

inline void NoteVoterCancelled() { detail::voterCancelled = true; }
inline void ClearVoterCancelled() { detail::voterCancelled = false; }
inline bool VoterCancelled() { return detail::voterCancelled; }

}  // namespace kovrax
