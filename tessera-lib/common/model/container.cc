/*
 * Encodes a container record as JSON and resets one in place so that it can be reused.
 */
#include "common/model/container.h"

#include "brisa/api.h"

namespace model {

std::string Container::JsonString() const {
  auto r = brisa::CompatConfig.Marshal(*this);
  if (!r.ok()) return r.error().Message();
  return std::move(r).value();
}

void Container::Recycle() {
  Container.Id.clear();
  Container.Name.clear();
  Container.Image.clear();
  Container.StdoutPath.clear();
  Container.RootFSDir.clear();
  Container.Labels = {};
  Container.Mounts.clear();
  Container.Envs.clear();
  // Reset member by member: assigning a whole new KubernetesSpec would also wipe ClusterID,
  // PodOriginMeta and IsRewriteMeta.
  Kubernetes.Namespace = {};
  Kubernetes.Workload = {};
  Kubernetes.Pod = {};
  QXI = false;
  ID.clear();
  Action.clear();
}

}  // namespace model
