#include "record/chapters.h"

#include <algorithm>

extern "C" {
#include <libavutil/mem.h>
}

namespace kavrix {

int add_chapters(AVFormatContext* ctx, const std::vector<Chapter>& chapters, int64_t end_ms) {
  if (!ctx || chapters.empty()) return 0;
  // Each starts at least a millisecond after the one before (Matroska's
  // readers keep only chapters that start later than all before them: two
  // marks set at one recorded time, say around a pause), and before the end.
  std::vector<int64_t> starts;
  for (const Chapter& c : chapters) {
    int64_t start = std::max<int64_t>(c.start_ms, 0);
    if (!starts.empty()) start = std::max(start, starts.back() + 1);
    starts.push_back(start);
  }
  const int64_t end_all = std::max(end_ms, starts.back() + 1);
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    const int64_t start = starts[i];
    const int64_t end = i + 1 < chapters.size() ? starts[i + 1] : end_all;
    auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (!chapter) return AVERROR(ENOMEM);
    chapter->id = static_cast<int64_t>(ctx->nb_chapters) + 1;
    chapter->time_base = AVRational{1, 1000};
    chapter->start = start;
    chapter->end = end;
    if (av_dict_set(&chapter->metadata, "title", chapters[i].title.c_str(), 0) < 0 ||
        av_dynarray_add_nofree(&ctx->chapters, reinterpret_cast<int*>(&ctx->nb_chapters),
                               chapter) < 0) {
      av_dict_free(&chapter->metadata);
      av_free(chapter);
      return AVERROR(ENOMEM);
    }
  }
  return 0;
}

}  // namespace kavrix
