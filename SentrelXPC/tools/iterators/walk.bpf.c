// Two iterator programs over every process: one over its open files, one over its mappings.
// Each writes a fixed-size record for every object that can be shared with another process;
// user space matches them against the daemon's objects. Only the fields read are declared, and
// the loader relocates their offsets against the running kernel's types.
// The helpers' declarations use the kernel's integer types.
#include <linux/types.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "SentrelXPC/tools/iterators/WalkRecord.h"

#define PRESERVE __attribute__((preserve_access_index))

struct seq_file;
struct bpf_iter_meta {
    struct seq_file* seq;
} PRESERVE;
struct super_block {
    __u32 s_dev;
    unsigned long s_magic;
} PRESERVE;
struct inode {
    __u16 i_mode;
    struct super_block* i_sb;
    unsigned long i_ino;
} PRESERVE;
struct qstr {
    const unsigned char* name;
} PRESERVE;
struct dentry {
    struct qstr d_name;
} PRESERVE;
struct path {
    struct dentry* dentry;
} PRESERVE;
struct file {
    struct inode* f_inode;
    struct path f_path;
    void* private_data;
} PRESERVE;
struct eventfd_ctx {
    int id;
} PRESERVE;
struct task_struct {
    unsigned int flags;
    int tgid;
} PRESERVE;
struct vm_area_struct {
    unsigned long vm_flags;
    struct file* vm_file;
} PRESERVE;
struct bpf_iter__task_file {
    struct bpf_iter_meta* meta;
    struct task_struct* task;
    __u32 fd;
    struct file* file;
} PRESERVE;
struct bpf_iter__task_vma {
    struct bpf_iter_meta* meta;
    struct task_struct* task;
    struct vm_area_struct* vma;
} PRESERVE;

#define PF_KTHREAD 0x00200000
#define VM_MAYSHARE 0x00000080
#define S_IFMT 00170000
#define S_IFSOCK 0140000
#define PIPEFS_MAGIC 0x50495045
#define TMPFS_MAGIC 0x01021994
#define HUGETLBFS_MAGIC 0x958458f6
#define DMA_BUF_MAGIC 0x444d4142
#define ANON_INODE_FS_MAGIC 0x09041934

char LICENSE[] SEC("license") = "GPL";

static __always_inline int isEventfd(struct file* file) {
    // The anonymous inode's name, as "anon_inode:[eventfd]" in /proc shows it.
    static const char kName[] = "[eventfd]";
    char name[sizeof kName] = {};
    if (bpf_probe_read_kernel_str(name, sizeof name,
                                  BPF_CORE_READ(file, f_path.dentry, d_name.name)) != sizeof name)
        return 0;
    for (int i = 0; i < (int)sizeof name; ++i)
        if (name[i] != kName[i]) return 0;
    return 1;
}

// Fills the record for a file that may be shared; 0 for one that cannot be (regular files,
// devices, other anonymous inodes: everyone holds those).
static __always_inline int classify(struct file* file, struct sentrel_walk_record* record) {
    struct inode* inode = file->f_inode;
    if (!inode) return 0;
    struct super_block* sb = inode->i_sb;
    const unsigned long magic = sb->s_magic;
    record->dev = sb->s_dev;
    record->ino = inode->i_ino;
    if ((inode->i_mode & S_IFMT) == S_IFSOCK) {
        record->kind = SENTREL_WALK_SOCKET;
        return 1;
    }
    if (magic == PIPEFS_MAGIC) {
        record->kind = SENTREL_WALK_PIPE;
        return 1;
    }
    if (magic == TMPFS_MAGIC || magic == HUGETLBFS_MAGIC || magic == DMA_BUF_MAGIC) {
        record->kind = SENTREL_WALK_FILE;
        return 1;
    }
    if (magic == ANON_INODE_FS_MAGIC && isEventfd(file)) {
        struct eventfd_ctx* ctx = file->private_data;
        record->kind = SENTREL_WALK_EVENTFD;
        record->dev = 0;
        record->ino = (__u64)BPF_CORE_READ(ctx, id);
        return 1;
    }
    return 0;
}

SEC("iter/task_file")
int sentrel_files(struct bpf_iter__task_file* ctx) {
    struct task_struct* task = ctx->task;
    struct file* file = ctx->file;
    if (!task || !file || (task->flags & PF_KTHREAD)) return 0;
    struct sentrel_walk_record record = {.tgid = (__u32)task->tgid};
    if (classify(file, &record)) bpf_seq_write(ctx->meta->seq, &record, sizeof record);
    return 0;
}

SEC("iter/task_vma")
int sentrel_maps(struct bpf_iter__task_vma* ctx) {
    struct task_struct* task = ctx->task;
    struct vm_area_struct* vma = ctx->vma;
    if (!task || !vma || (task->flags & PF_KTHREAD)) return 0;
    // A private mapping is a copy-on-write view: it shares nothing it writes.
    if (!(vma->vm_flags & VM_MAYSHARE)) return 0;
    struct file* file = vma->vm_file;
    if (!file) return 0;
    struct sentrel_walk_record record = {.tgid = (__u32)task->tgid};
    if (!classify(file, &record) || record.kind != SENTREL_WALK_FILE) return 0;
    record.kind = SENTREL_WALK_MAPPED;
    bpf_seq_write(ctx->meta->seq, &record, sizeof record);
    return 0;
}
