// SPDX-License-Identifier: GPL-2.0
/*
 * cellctl: the modem control driver of the emulated board, as far as the
 * modem tool sees it. A misc device, /dev/cellctl, that takes requests 1
 * and 2 (returning 0) and refuses any other with ENOTTY. Every request that
 * reaches it is recorded, with its argument, so that a test can see what
 * the kernel passed on: /sys/kernel/debug/cellctl/requests lists them, one
 * "REQUEST ARGUMENT" line each, oldest first (the last 64); writing
 * anything to it forgets them.
 */
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/seq_file.h>

#define CELLCTL_KEPT 64

struct cellctl_request {
	unsigned int request;
	unsigned long argument;
};

static struct cellctl_request kept[CELLCTL_KEPT];
static unsigned int kept_count; /* all requests since the last clearing */
static DEFINE_MUTEX(kept_lock);
static struct dentry *debug_dir;

static long cellctl_ioctl(struct file *file, unsigned int request, unsigned long argument)
{
	mutex_lock(&kept_lock);
	kept[kept_count % CELLCTL_KEPT] = (struct cellctl_request){ request, argument };
	kept_count++;
	mutex_unlock(&kept_lock);
	return request == 1 || request == 2 ? 0 : -ENOTTY;
}

static const struct file_operations cellctl_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = cellctl_ioctl,
	.compat_ioctl = cellctl_ioctl,
	.llseek = noop_llseek,
};

static struct miscdevice cellctl_device = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "cellctl",
	.fops = &cellctl_fops,
};

static int requests_show(struct seq_file *file, void *unused)
{
	unsigned int first, i;

	mutex_lock(&kept_lock);
	first = kept_count > CELLCTL_KEPT ? kept_count - CELLCTL_KEPT : 0;
	for (i = first; i < kept_count; i++)
		seq_printf(file, "%u %lu\n", kept[i % CELLCTL_KEPT].request, kept[i % CELLCTL_KEPT].argument);
	mutex_unlock(&kept_lock);
	return 0;
}

static int requests_open(struct inode *inode, struct file *file)
{
	return single_open(file, requests_show, NULL);
}

static ssize_t requests_write(struct file *file, const char __user *text, size_t count, loff_t *position)
{
	mutex_lock(&kept_lock);
	kept_count = 0;
	mutex_unlock(&kept_lock);
	return count;
}

static const struct file_operations requests_fops = {
	.owner = THIS_MODULE,
	.open = requests_open,
	.read = seq_read,
	.write = requests_write,
	.llseek = seq_lseek,
	.release = single_release,
};

static int __init cellctl_init(void)
{
	int error = misc_register(&cellctl_device);

	if (error)
		return error;
	debug_dir = debugfs_create_dir("cellctl", NULL);
	debugfs_create_file("requests", 0600, debug_dir, NULL, &requests_fops);
	return 0;
}

static void __exit cellctl_exit(void)
{
	debugfs_remove_recursive(debug_dir);
	misc_deregister(&cellctl_device);
}

module_init(cellctl_init);
module_exit(cellctl_exit);
MODULE_DESCRIPTION("The emulated board's modem control driver: records the requests it is passed");
MODULE_LICENSE("GPL");
