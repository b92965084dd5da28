// Containers known to the agent and where their collected paths lie.
//
// model::Container is one container as the container support announces it;
// the container registry (data::Containers) keeps one copy per container id.
// MountSpec and PathInfo place one collected path of a container inside the
// container and on the host. Plain values; not synchronised.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "brisa/describe.h"

namespace model {

struct MountSpec {
  std::string HostPath;
  std::string ContainerPath;

  // Both paths are empty.
  bool IsEmpty() const { return HostPath.empty() && ContainerPath.empty(); }
};
BRISA_DESCRIBE_BEGIN(MountSpec, "model.MountSpec")
  BRISA_FIELD(HostPath, R"(json:"HostPath,omitempty")")
  BRISA_FIELD(ContainerPath, R"(json:"ContainerPath,omitempty")")
BRISA_DESCRIBE_END()

struct PathInfo {
  std::string ContainerPath;
  std::string HostPath;
  MountSpec Mount;
  std::string RootFSDir;
};
BRISA_DESCRIBE_BEGIN(PathInfo, "model.PathInfo")
  BRISA_FIELD(ContainerPath, R"(json:"ContainerPath,omitempty")")
  BRISA_FIELD(HostPath, R"(json:"HostPath,omitempty")")
  BRISA_FIELD(Mount, R"(json:"Mount")")
  BRISA_FIELD(RootFSDir, R"(json:"RootFSDir,omitempty")")
BRISA_DESCRIBE_END()

struct ContainerSpec {
  std::string Id;
  std::string Name;
  std::string Image;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Envs;
  std::string StdoutPath;  // file of the container's standard output
  std::string RootFSDir;
  std::vector<MountSpec> Mounts;
};
BRISA_DESCRIBE_BEGIN(ContainerSpec, "model.ContainerSpec")
  BRISA_FIELD(Id, R"(json:"ID,omitempty")")
  BRISA_FIELD(Name, R"(json:"Name,omitempty")")
  BRISA_FIELD(Image, R"(json:"Image,omitempty")")
  BRISA_FIELD(Labels, R"(json:"Labels,omitempty")")
  BRISA_FIELD(Envs, R"(json:"Envs,omitempty")")
  BRISA_FIELD(StdoutPath, R"(json:"StdoutPath,omitempty")")
  BRISA_FIELD(RootFSDir, R"(json:"RootFSDir,omitempty")")
  BRISA_FIELD(Mounts, R"(json:"Mounts,omitempty")")
BRISA_DESCRIBE_END()

struct NamespaceSpec {
  std::string Name;
};
BRISA_DESCRIBE_BEGIN(NamespaceSpec, "model.NamespaceSpec")
  BRISA_FIELD(Name, R"(json:"Name,omitempty")")
BRISA_DESCRIBE_END()

struct WorkloadSpec {
  std::string Type;
  std::string Name;
};
BRISA_DESCRIBE_BEGIN(WorkloadSpec, "model.WorkloadSpec")
  BRISA_FIELD(Type, R"(json:"Type,omitempty")")
  BRISA_FIELD(Name, R"(json:"Name,omitempty")")
BRISA_DESCRIBE_END()

struct PodSpec {
  std::string UID;
  std::string Name;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  std::string IP;
};
BRISA_DESCRIBE_BEGIN(PodSpec, "model.PodSpec")
  BRISA_FIELD(UID, R"(json:"UID,omitempty")")
  BRISA_FIELD(Name, R"(json:"Name,omitempty")")
  BRISA_FIELD(Labels, R"(json:"Labels,omitempty")")
  BRISA_FIELD(Annotations, R"(json:"Annotations,omitempty")")
  BRISA_FIELD(IP, R"(json:"IP,omitempty")")
BRISA_DESCRIBE_END()

struct KubernetesSpec {
  NamespaceSpec Namespace;
  WorkloadSpec Workload;
  PodSpec Pod;
  std::string ClusterID;
  PodSpec PodOriginMeta;  // the pod's metadata before any rewrite
  bool IsRewriteMeta = false;
};
BRISA_DESCRIBE_BEGIN(KubernetesSpec, "model.KubernetesSpec")
  BRISA_FIELD(Namespace, R"(json:"Namespace")")
  BRISA_FIELD(Workload, R"(json:"Workload")")
  BRISA_FIELD(Pod, R"(json:"Pod")")
  BRISA_FIELD(ClusterID, R"(json:"ClusterID,omitempty")")
  BRISA_FIELD(PodOriginMeta, R"(json:"PodOriginMeta")")
  BRISA_FIELD(IsRewriteMeta, R"(json:"IsRewriteMeta,omitempty")")
BRISA_DESCRIBE_END()

struct Container {
  ContainerSpec Container;
  KubernetesSpec Kubernetes;
  bool QXI = false;    // runs on the platform's container-instance service
  std::string ID;      // the registry key
  std::string Action;  // the change that announced the record

  // The record as JSON; the encoder's error text when it cannot be encoded.
  std::string JsonString() const;
  // Clears the record for reuse. The cluster id, the pod's original
  // metadata and the rewrite flag keep their values; the mount list and
  // the environment map keep their storage.
  void Recycle();
};
BRISA_DESCRIBE_BEGIN(Container, "model.Container")
  BRISA_FIELD(Container, R"(json:"Container")")
  BRISA_FIELD(Kubernetes, R"(json:"Kubernetes")")
  BRISA_FIELD(QXI, R"(json:"QXI,omitempty")")
  BRISA_FIELD(ID, R"(json:"ID,omitempty")")
  BRISA_FIELD(Action, R"(json:"Action,omitempty")")
BRISA_DESCRIBE_END()

}  // namespace model
