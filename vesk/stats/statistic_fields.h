// The one table of a folder record's counters. The atomic record (Statistic), its plain copy
// (StatisticSnapshot), the copy itself (Statistic::Snapshot), the JSON document
// (StatisticSnapshot::Json) and the metrics collector (DiagnosticCollector) are all made from
// it, so a counter is added here and nowhere else. Macros only; no state.
//
// A counter row is X(G, Member, type, json_key, gauge_family, label values...):
//   G             the group's member name (rows of a group list) or `_` (the top-level list);
//   Member        the field name in the record and its copy;
//   type          int64_t, uint64_t or double;
//   json_key      its key in the statistics document;
//   gauge_family  the DiagnosticCollector member its gauge lives in, or NotExported for a
//                 counter only the document carries;
//   label values  the gauge's variable labels after the container.
// Rows are in the order of the JSON document; a gauge family keeps its samples sorted by label,
// so the order does not show in the metrics text.
#pragma once

// Groups: one list per nested object of the document.
#define VESK_TRIGGER_COUNTERS(X, G)             \
  X(G, User, int64_t, "user", Triggers, "user") \
  X(G, Checker, int64_t, "vesk", Triggers, "checker")

#define VESK_INPROGRESS_COUNTERS(X, G)                   \
  X(G, SLO, int64_t, "slo", Proccessing, "slo")          \
  X(G, Single, int64_t, "single", Proccessing, "single") \
  X(G, MD5calc, int64_t, "md5calc", Proccessing, "md5calc")

#define VESK_UPLOAD_COUNTERS(X, G)                            \
  X(G, Successes, int64_t, "successes", Uploads, "successes") \
  X(G, Failures, int64_t, "failures", Uploads, "failures")    \
  X(G, Disregard, int64_t, "disregard", Uploads, "disregard")

#define VESK_TRANSMISSION_COUNTERS(X, G)                                    \
  X(G, TotalBytes, uint64_t, "total_bytes", Transmission, "bytes")          \
  X(G, TotalRequests, uint64_t, "total_requests", Transmission, "requests") \
  X(G, TotalSeconds, uint64_t, "total_seconds", Transmission, "seconds")

#define VESK_DEDUPERCALC_COUNTERS(X, G)                                          \
  X(G, RunBuffers, uint64_t, "total_buffers", DeduperCalc, "deduper_RunBuffers") \
  X(G, RunChunks, uint64_t, "total_chunks", DeduperCalc, "deduper_RunChunks")    \
  X(G, RunBytes, uint64_t, "total_bytes", DeduperCalc, "deduper_RunBytes")       \
  X(G, RunSeconds, double, "total_seconds", DeduperCalc, "deduper_RunSeconds")

#define VESK_DEDUPUPLOAD_COUNTERS(X, G)                                                                 \
  X(G, TotalManifests, uint64_t, "total_manifests", DedupUploads, "total_manifests")                    \
  X(G, TotalSegments, uint64_t, "total_segments", DedupUploads, "total_segments")                       \
  X(G, TotalBytes, uint64_t, "total_bytes", DedupUploads, "total_bytes")                                \
  X(G, TotalSeconds, uint64_t, "total_seconds", NotExported)                                            \
  X(G, UploadedManifests, uint64_t, "uploaded_manifests", DedupUploads, "uploaded_manifests")           \
  X(G, UploadedSegments, uint64_t, "uploaded_segments", DedupUploads, "uploaded_segments")              \
  X(G, UploadedBytes, uint64_t, "uploaded_bytes", DedupUploads, "uploaded_bytes")                       \
  X(G, OrigTotalBytes, uint64_t, "original_total_bytes", DedupUploads, "original_total_bytes")          \
  X(G, OrigTotalSegments, uint64_t, "original_total_segments", DedupUploads, "original_total_segments") \
  X(G, DuplicatedSegments, uint64_t, "duplicated_segments", DedupUploads, "duplicated_segments")

#define VESK_HTTPREQUEST_COUNTERS(X, G)              \
  X(G, GET, uint64_t, "GET", HTTPRequests, "get")    \
  X(G, PUT, uint64_t, "PUT", HTTPRequests, "put")    \
  X(G, POST, uint64_t, "POST", HTTPRequests, "post") \
  X(G, HEAD, uint64_t, "HEAD", HTTPRequests, "head")

// The record after its identity (folder, container): counters X and groups
// GROUP(Member, GroupType, json_key, ROWS), where ROWS is the group's list above.
#define VESK_STATISTIC_FIELDS(X, GROUP)                                             \
  X(_, Workers, int64_t, "workers", Settings, "workers")                            \
  X(_, LocalFiles, int64_t, "local", Objects, "local", "single")                    \
  X(_, RemoteObjects, int64_t, "remote", Objects, "remote", "single")               \
  GROUP(Triggers, TriggerType, "triggers", VESK_TRIGGER_COUNTERS)                   \
  X(_, InQueue, int64_t, "inqueue", Proccessing, "inqueue")                         \
  GROUP(InProgress, ObjectType, "inprogress", VESK_INPROGRESS_COUNTERS)             \
  GROUP(Uploads, UploadType, "uploads", VESK_UPLOAD_COUNTERS)                       \
  GROUP(Transmission, TransmissionType, "transmission", VESK_TRANSMISSION_COUNTERS) \
  GROUP(DeduperCalc, DeduperCalcType, "dedupercalc", VESK_DEDUPERCALC_COUNTERS)     \
  GROUP(DedupUploads, DedupUploadType, "dedupuploads", VESK_DEDUPUPLOAD_COUNTERS)   \
  GROUP(HTTPRequests, HTTPRequestType, "requests", VESK_HTTPREQUEST_COUNTERS)
