// The lifecycle's own services.
#pragma once

#include <memory>
#include <string>

#include "lifecycle/lifecycle.h"

namespace vantrel::storage {
class DB;
}

namespace vantrel::lifecycle {

// "database": opens db/data.db under the application directory at Start and
// closes it at Stop.
class DBService : public Service {
 public:
  explicit DBService(std::string dir) : dir_(std::move(dir)) {}
  std::string Name() const override { return "database"; }
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

 private:
  std::string dir_;
  std::shared_ptr<storage::DB> db_;
};

std::shared_ptr<Service> NewDBService(std::string dir);

}  // namespace vantrel::lifecycle
