#include "lifecycle/services.h"

#include "storage/db.h"

namespace vantrel::lifecycle {

Status DBService::Start(const Context&) {
  auto db = storage::InitDB(dir_);
  if (!db) return FailWrap("init database", db.error());
  db_ = *db;
  return Ok();
}

Status DBService::Stop(const Context&) {
  if (!db_) return Ok();
  db_->Close();
  db_.reset();
  return Ok();
}

std::shared_ptr<Service> NewDBService(std::string dir) {
  return std::make_shared<DBService>(std::move(dir));
}

}  // namespace vantrel::lifecycle
